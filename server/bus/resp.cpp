/*
 * Turns argument lists into RESP bytes, and received bytes back into replies, with hiredis doing
 * the parsing. A RespReader keeps unfinished input between calls, so its owner feeds each chunk as
 * it comes and then calls next() until it gives nothing. Replies are copied into RespReply values,
 * so no hiredis memory reaches the caller.
 */
#include "server/bus/resp.h"

#include <hiredis/hiredis.h>

namespace wvl::bus {
namespace {

RespReply convert(const redisReply& reply) {
    RespReply out;
    switch (reply.type) {
        case REDIS_REPLY_STRING: out.type = RespReply::Type::string; break;
        case REDIS_REPLY_STATUS: out.type = RespReply::Type::status; break;
        case REDIS_REPLY_ERROR: out.type = RespReply::Type::error; break;
        case REDIS_REPLY_INTEGER: out.type = RespReply::Type::integer; break;
        case REDIS_REPLY_ARRAY: out.type = RespReply::Type::array; break;
        // Nil lands here, and so does a type not listed above.
        default: out.type = RespReply::Type::nil; break;
    }
    // Copied by length, so text holding zero bytes survives.
    if (reply.str != nullptr) out.text.assign(reply.str, reply.len);
    out.integer = reply.integer;
    if (reply.type == REDIS_REPLY_ARRAY) {
        out.elements.reserve(reply.elements);
        for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(convert(*reply.element[i]));
    }
    return out;
}

}  // namespace

std::string format_command(const std::vector<std::string>& args) {
    std::vector<const char*> pointers;
    std::vector<std::size_t> lengths;
    for (const std::string& arg : args) {
        pointers.push_back(arg.data());
        lengths.push_back(arg.size());
    }
    char* command = nullptr;
    // The lengths go along so that an argument may hold spaces, line breaks or zero bytes; GET k
    // is sent as two items of lengths 3 and 1.
    const int size = redisFormatCommandArgv(&command, static_cast<int>(args.size()), pointers.data(), lengths.data());
    if (size < 0 || command == nullptr) throw std::bad_alloc();
    std::string bytes(command, static_cast<std::size_t>(size));
    redisFreeCommand(command);
    return bytes;
}

struct RespReader::Handle {
    redisReader* reader = redisReaderCreate();
    ~Handle() { redisReaderFree(reader); }
};

RespReader::RespReader() : _handle(std::make_unique<Handle>()) {
    if (_handle->reader == nullptr) throw std::bad_alloc();
}

RespReader::~RespReader() = default;

void RespReader::feed(std::string_view bytes) {
    if (redisReaderFeed(_handle->reader, bytes.data(), bytes.size()) != REDIS_OK)
        throw RespError(std::string("Redis reply unreadable: ") + _handle->reader->errstr);
}

std::optional<RespReply> RespReader::next() {
    void* raw = nullptr;
    if (redisReaderGetReply(_handle->reader, &raw) != REDIS_OK)
        throw RespError(std::string("Redis reply unreadable: ") + _handle->reader->errstr);
    // No error and no reply means the bytes are used up or end inside a reply; an unfinished one
    // stays for the next feed().
    if (raw == nullptr) return std::nullopt;
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(static_cast<redisReply*>(raw), freeReplyObject);
    return convert(*reply);
}

}  // namespace wvl::bus
