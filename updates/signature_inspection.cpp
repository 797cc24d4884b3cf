/*
 * Asks PowerShell for a file's Authenticode signature and returns the answer as JSON. The path is
 * quoted into a script, the script is turned into UTF-16 and then Base64, and the result is run
 * under a time limit. This encoding carries quotes, line breaks and non-ASCII path characters
 * through the command line unchanged. The report is only parsed here; judging it is left to the
 * caller.
 */
#include "updates/signature_inspection.h"

#include <cstdint>
#include <stdexcept>

#include "updates/update_platform.h"

namespace wvl {

namespace {

constexpr std::chrono::seconds kInspectionLimit{45};

// UTF-8 to UTF-16 code units; invalid bytes become U+FFFD.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
        char32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
        bool valid = length > 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = (code << 6) | (next & 0x3F);
        }
        // Only one byte is skipped, so decoding resumes at the very next one: a cut-off sequence
        // E2 82 at the end gives two U+FFFD.
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += length;
        if (code >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600, whose upper
            // ten bits give 0xD83D and lower ten 0xDE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

// Standard Base64 with padding.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(4 * ((bytes.size() + 2) / 3));
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Missing bytes of the last group stay zero, and '=' marks their places: the single byte
        // 'A' (0x41) becomes "QQ==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (left > 2) group |= static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += left > 2 ? kAlphabet[group & 0x3F] : '=';
    }
    return out;
}

}  // namespace

std::string powershell_literal(std::string_view text) {
    // PowerShell also ends a single-quoted string at the typographic quotes
    // U+2018, U+2019, U+201A and U+201B; doubling escapes each of them.
    static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string literal = "'";
    for (std::size_t i = 0; i < text.size();) {
        bool quoted = false;
        for (std::string_view quote : quotes) {
            if (text.substr(i).starts_with(quote)) {
                // The quote is doubled in its own form, all its UTF-8 bytes together: O'Brien
                // becomes 'O''Brien'.
                literal.append(quote).append(quote);
                i += quote.size();
                quoted = true;
                break;
            }
        }
        if (!quoted) literal += text[i++];
    }
    return literal + "'";
}

// clang-format off
std::string signature_script(std::string_view path) {
    // 'Stop' makes a failing cmdlet end the script before it prints a report. -LiteralPath keeps
    // brackets in a file name from acting as wildcards. The cast of Status to string yields its
    // name, such as "Valid", where ConvertTo-Json would write the enum's number. An unsigned file
    // gets an empty fingerprint.
    return "$ErrorActionPreference = 'Stop'\n"
           "[Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false)\n"
           "$path = " + powershell_literal(path) + "\n"
           "$signature = Get-AuthenticodeSignature -LiteralPath $path\n"
           "$fingerprint = ''\n"
           "if ($null -ne $signature.SignerCertificate) {\n"
           "  $sha = [System.Security.Cryptography.SHA256]::Create()\n"
           "  $fingerprint = -join ($sha.ComputeHash($signature.SignerCertificate.RawData) | "
           "ForEach-Object { $_.ToString('x2') })\n"
           "}\n"
           "[ordered]@{\n"
           "  status = [string]$signature.Status\n"
           "  certificate_sha256 = $fingerprint\n"
           "  timestamped = ($null -ne $signature.TimeStamperCertificate)\n"
           "  version = (Get-Item -LiteralPath $path).VersionInfo.FileVersion\n"
           "} | ConvertTo-Json -Compress\n";
}
// clang-format on

std::string encode_powershell_command(std::string_view utf8_script) {
    const std::u16string wide = to_utf16(utf8_script);
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    for (char16_t unit : wide) {
        // Low byte first, whatever the machine's own byte order: 'A' becomes 41 00.
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return base64(bytes);
}

Json inspect_signature(const std::filesystem::path& path) {
    // canonical throws when the file does not exist, and its absolute result does not depend on
    // the directory PowerShell starts in.
    const auto absolute = std::filesystem::canonical(path);
    const std::u8string utf8 = absolute.u8string();
    const std::string script = signature_script(std::string(utf8.begin(), utf8.end()));
    const std::string output = platform::run_powershell(encode_powershell_command(script), kInspectionLimit);
    Json report = Json::parse(output, nullptr, /*allow_exceptions=*/false);
    // Empty output is not JSON either and ends here. Any JSON value passes, so the caller must
    // still check that the report is an object.
    if (report.is_discarded()) throw std::runtime_error("A verificação da assinatura devolveu uma resposta ilegível.");
    return report;
}

}  // namespace wvl
