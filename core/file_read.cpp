#include "core/file_read.h"

#include <fstream>
#include <iterator>

namespace wvl {

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    try {
        std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad()) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        // libstdc++ throws from the stream buffer on a read error (a folder in
        // the file's place opens on Linux, then fails to read).
        return std::nullopt;
    }
}

}  // namespace wvl
