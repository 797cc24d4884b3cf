#include "updates/trusted_publisher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "core/validation_error.h"
#include "updates/update_platform.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace wvl {

const std::vector<std::string> CERTIFICATE_SHA256 = {};

namespace {

constexpr std::chrono::seconds kInspectionLimit{45};

std::string text_field(const Json& report, const char* key) {
    if (!report.is_object() || !report.contains(key)) return {};
    const Json& value = report.at(key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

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
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += length;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

}  // namespace

void validate_signature_report(const Json& report, std::string_view latest, const std::vector<std::string>& allowed) {
    if (allowed.empty()) throw ValidationError("Editor da atualização ainda não foi configurado.");

    const bool valid = text_field(report, "status") == "Valid" && report.is_object() &&
                       report.contains("timestamped") && report.at("timestamped") == true;
    if (!valid) throw ValidationError("A assinatura digital do instalador não é válida.");

    const std::string signer = ascii_lower(text_field(report, "certificate_sha256"));
    const bool listed =
        std::any_of(allowed.begin(), allowed.end(), [&](const std::string& entry) { return ascii_lower(entry) == signer; });
    if (!listed) throw ValidationError("O instalador não foi assinado pelo editor do Warvel.");

    if (!report.contains("version") || !report.at("version").is_string())
        throw ValidationError("Versão do instalador inválida.");
    if (normalized_version(report.at("version").get<std::string>()) != normalized_version(latest))
        throw ValidationError("A versão assinada não corresponde à atualização anunciada.");
}

std::string powershell_literal(std::string_view text) {
    // PowerShell also ends a single-quoted string at the typographic quotes
    // U+2018, U+2019, U+201A and U+201B; doubling escapes each of them.
    static constexpr std::string_view quotes[] = {"'", "\u2018", "\u2019", "\u201A", "\u201B"};
    std::string literal = "'";
    for (std::size_t i = 0; i < text.size();) {
        bool quoted = false;
        for (std::string_view quote : quotes) {
            if (text.substr(i).starts_with(quote)) {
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

std::string signature_script(std::string_view path) {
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

std::string encode_powershell_command(std::string_view utf8_script) {
    const std::u16string wide = to_utf16(utf8_script);
    std::string bytes;
    bytes.reserve(wide.size() * 2);
    for (char16_t unit : wide) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    std::string encoded(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    encoded.resize(static_cast<std::size_t>(length));
    return encoded;
}

Json inspect_signature(const std::filesystem::path& path) {
    const auto absolute = std::filesystem::canonical(path);
    const std::u8string utf8 = absolute.u8string();
    const std::string script = signature_script(std::string(utf8.begin(), utf8.end()));
    const std::string output = platform::run_powershell(encode_powershell_command(script), kInspectionLimit);
    const Json report = Json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (report.is_discarded()) throw std::runtime_error("A verificação da assinatura devolveu uma resposta ilegível.");
    return report;
}

void verify_installer(const std::filesystem::path& path, std::string_view latest,
                      const std::vector<std::string>& allowed) {
    validate_signature_report(inspect_signature(path), latest, allowed);
}

}  // namespace wvl
