// What any client of this kind pays before its own code: a bare Qt window of
// a given size that draws a panel's worth of text in the client's families
// and holds one TLS link, handshake done, to a server. footprint.sh measures
// it beside the bare window, so the client's figure can be read against both.
//   floor_window WIDTH HEIGHT HOST PORT CA_FILE

#include <openssl/ssl.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A client context that trusts the CA file alone, as the client does, and one
// link through it; null when the handshake fails.
SSL* open_link(const std::string& host, const std::string& port, const char* ca_file) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context || SSL_CTX_load_verify_locations(context, ca_file, nullptr) != 1) return nullptr;
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    BIO* link = BIO_new_ssl_connect(context);
    SSL* ssl = nullptr;
    BIO_get_ssl(link, &ssl);
    BIO_set_conn_hostname(link, (host + ":" + port).c_str());
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
    if (BIO_do_connect(link) != 1 || BIO_do_handshake(link) != 1) return nullptr;
    return ssl;  // kept open for the process's life
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: floor_window WIDTH HEIGHT HOST PORT CA_FILE\n");
        return 2;
    }
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    if (!open_link(argv[3], argv[4], argv[5])) {
        std::fprintf(stderr, "floor_window: no TLS link to %s:%s\n", argv[3], argv[4]);
        return 1;
    }
    QWidget window;
    window.setWindowTitle(QStringLiteral("floor"));
    window.resize(std::atoi(argv[1]), std::atoi(argv[2]));
    // The client's text families on Linux, regular and bold, and one line of
    // symbols: five cards' worth of lines.
    window.setStyleSheet(
        QStringLiteral("QWidget{font-family:'Noto Sans';font-size:12px;}"
                       "QLabel#name{font-size:15px;font-weight:600;}"
                       "QLabel#symbols{font-family:'DejaVu Sans';font-size:19px;}"));
    auto* rows = new QVBoxLayout(&window);
    for (int card = 1; card <= 5; ++card) {
        auto* name = new QLabel(QStringLiteral("Jogador %1").arg(card));
        name->setObjectName(QStringLiteral("name"));
        rows->addWidget(name);
        rows->addWidget(new QLabel(QStringLiteral("Online · 42 ms · média 40 ms · jitter 3 ms")));
    }
    auto* symbols = new QLabel(QStringLiteral("⚙ ⌃ × ⋯ ◈"));
    symbols->setObjectName(QStringLiteral("symbols"));
    rows->addWidget(symbols);
    window.show();
    return app.exec();
}
