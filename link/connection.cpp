#include "link/connection.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <limits>
#include <optional>

#include "core/file_read.h"
#include "protocol/async_helpers.h"
#include "protocol/link_error.h"

namespace wvl {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

bool is_ip_address(const std::string& host) {
    std::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

int protocol_number(std::string_view name) {
    if (name == "TLSv1.2") return TLS1_2_VERSION;
    if (name == "TLSv1.3") return TLS1_3_VERSION;
    return 0;
}

// A failed OpenSSL call leaves its reason on the thread's error queue, which
// would otherwise show up in the next connection's error.
[[noreturn]] void fail(const std::string& detail) {
    ERR_clear_error();
    throw LinkError(detail);
}

// The trust anchors are read through the path object (wide on Windows) and
// handed to OpenSSL from memory: a narrow file name would pass through the
// ANSI code page and break an install folder such as C:\Users\João.
void load_trust_anchors(SSL_CTX* context, const std::filesystem::path& file) {
    const std::optional<std::string> read = read_file_bytes(file);
    if (!read) fail("Não foi possível ler o certificado de conexão.");
    const std::string& pem = *read;
    if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        fail("O certificado de conexão é grande demais.");

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) fail("Sem memória para o certificado de conexão.");
    auto free_infos = [](STACK_OF(X509_INFO)* infos) { sk_X509_INFO_pop_free(infos, X509_INFO_free); };
    std::unique_ptr<STACK_OF(X509_INFO), decltype(free_infos)> infos(
        PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr), free_infos);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    int added = 0;
    for (int i = 0; infos && i < sk_X509_INFO_num(infos.get()); ++i) {
        X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
        if (info->x509) {
            if (X509_STORE_add_cert(store, info->x509) != 1) fail("Certificado de conexão recusado.");
            ++added;
        }
        if (info->crl && X509_STORE_add_crl(store, info->crl) != 1) fail("Lista de revogação recusada.");
    }
    if (added == 0) fail("O arquivo do certificado de conexão não contém certificados.");
    ERR_clear_error();  // reading stops at the end of the text with a "no start line" note
}

std::unique_ptr<asio::ssl::context> make_context(const ClientTlsSettings& settings) {
    auto context = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    int lowest = protocol_number(settings.minimum_version);
    if (lowest == 0) fail("Versão mínima de TLS desconhecida: " + settings.minimum_version);
    if (SSL_CTX_set_min_proto_version(context->native_handle(), lowest) != 1)
        fail("Versão mínima de TLS recusada: " + settings.minimum_version);
    // Only the given file is trusted; the system store is never loaded.
    load_trust_anchors(context->native_handle(), settings.ca_file);
    context->set_verify_mode(settings.verify_peer ? asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert
                                                  : asio::ssl::verify_none);
    return context;
}

// Host-name check and server name indication. Each call's result is checked:
// SSL_set1_host with an empty name reports success and switches the check off.
void set_server_name(SSL* ssl, const ClientTlsSettings& settings) {
    const std::string& name = settings.server_host;
    if (name.empty() || name.find('\0') != std::string::npos) fail("Endereço do servidor inválido.");
    if (settings.check_hostname) {
        // For an address this checks the certificate's IP entries.
        if (SSL_set1_host(ssl, name.c_str()) != 1) fail("Não foi possível exigir o nome do servidor: " + name);
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    // Server name indication is for host names only, never addresses.
    if (!is_ip_address(name) && SSL_set_tlsext_host_name(ssl, name.c_str()) != 1)
        fail("Nome do servidor não aceito para TLS: " + name);
}

}  // namespace

Connection::Connection(const asio::any_io_executor& executor)
    : _executor(executor), _plain(executor), _write_turn(executor) {
    _write_turn.expires_at(asio::steady_timer::time_point::max());
}

tcp::socket& Connection::tcp() { return _tls ? _tls->next_layer() : _plain; }

asio::awaitable<std::string> Connection::open(std::string host, int port, std::optional<ClientTlsSettings> tls) {
    try {
        // An empty host would resolve to this machine, and an empty name
        // would switch the certificate's name check off.
        if (host.empty()) fail("Endereço do servidor vazio.");
        if (tls) {
            _context = make_context(*tls);
            _tls = std::make_unique<asio::ssl::stream<tcp::socket>>(_executor, *_context);
            set_server_name(_tls->native_handle(), *tls);
        }
        tcp::resolver resolver(_executor);
        auto [resolve_error, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
        if (resolve_error) co_return resolve_error.message();
        auto [connect_error, endpoint] = co_await asio::async_connect(tcp(), endpoints, use_tuple);
        if (connect_error) co_return connect_error.message();
        if (!tls) co_return std::string();

        SSL* ssl = _tls->native_handle();
        auto [handshake_error] = co_await _tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (handshake_error) {
            std::string text = handshake_error.message();
            long verify = SSL_get_verify_result(ssl);
            if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            co_return text;
        }
        _handshake_done = true;
        co_return std::string();
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
}

asio::awaitable<void> Connection::write_line(std::string line) {
    while (_writing) {
        co_await _write_turn.async_wait(use_tuple);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) throw LinkError("Operation canceled");
    }
    _writing = true;
    // No cancellation slot: a write in progress always runs to its end.
    auto shielded = asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple);
    std::error_code error;
    if (_tls) std::tie(error, std::ignore) = co_await asio::async_write(*_tls, asio::buffer(line), shielded);
    else std::tie(error, std::ignore) = co_await asio::async_write(_plain, asio::buffer(line), shielded);
    _writing = false;
    _write_turn.cancel();
    if (error) throw LinkError(error.message());
}

asio::awaitable<std::string> Connection::read_line() {
    for (;;) {
        if (auto line = _reader.next_line()) co_return std::move(*line);
        std::error_code error;
        std::size_t count = 0;
        if (_tls) std::tie(error, count) = co_await _tls->async_read_some(asio::buffer(_chunk), use_tuple);
        else std::tie(error, count) = co_await _plain.async_read_some(asio::buffer(_chunk), use_tuple);
        if (error && error != asio::error::operation_aborted) _read_failed = true;
        if (error == asio::error::eof || error == asio::ssl::error::stream_truncated)
            throw EndOfStream(error.message());
        if (error) throw LinkError(error.message());
        _reader.feed(std::string_view(_chunk.data(), count));
    }
}

void Connection::abort() {
    _aborted = true;
    std::error_code ignored;
    tcp().close(ignored);
}

asio::awaitable<void> Connection::close(std::chrono::steady_clock::duration shutdown_limit) {
    // A peer whose stream has ended or failed will not answer a TLS close;
    // waiting for it would only delay the next attempt.
    if (_tls && _handshake_done && !_read_failed && !_aborted) {
        auto shutdown = [this]() -> asio::awaitable<void> { co_await _tls->async_shutdown(use_tuple); };
        auto bound = [](std::chrono::steady_clock::duration limit) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor, limit);
            co_await timer.async_wait(use_tuple);
        };
        co_await (shutdown() || bound(shutdown_limit));
    }
    std::error_code ignored;
    tcp().shutdown(tcp::socket::shutdown_both, ignored);
    tcp().close(ignored);
}

asio::awaitable<void> send_json(Connection& writer, const Json& payload) {
    co_await writer.write_line(encode_message(payload));
}

}  // namespace wvl
