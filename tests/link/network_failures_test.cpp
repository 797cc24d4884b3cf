/*
 * Makes sign-ins and running sessions fail in scripted ways and checks which of two reactions
 * follows. After a refusal the thread shows the reason and stays idle until reconnect is called;
 * after a link error it shows "Servidor indisponível · " with a detail, raises server_down and
 * tries again after a pause. Tables supply the party request, the answer to auth and the raw bytes
 * for a connected session, and start_scripted plays them. The remaining tests shorten time limits,
 * swap certificates or stop the double from reading, and judge the outcome by events, log lines
 * and the double's connection counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/platform/system.h"
#include "protocol/wire.h"
#include "tests/link/link_fixture.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {
namespace {

// Expected when the party in `ready` does not fit the request: a party although none was asked
// for, another code than the one joined, or no party after a join.
const char kMismatch[] = "O servidor respondeu com uma PT diferente da solicitada.";
const std::string kJoinCode = "ABCD2345";

// Extras are assigned by key, so they can also replace a default: {"protocol_version", 1}
// overwrites the 2 set here.
Json ready_with(std::initializer_list<std::pair<const std::string, Json>> extra) {
    Json ready = Json{{"type", "ready"}, {"protocol_version", 2}, {"account", Json{{"login", "ana"}}}};
    for (const auto& [key, value] : extra) ready[key] = value;
    return ready;
}

// The rest is a complete party, so a case that passes another code fails on the code alone.
Json party_with_code(const std::string& code) {
    return Json{{"id", DOUBLE_PARTY_ID}, {"code", code}, {"world", "Aurera"}, {"hunt", "TOTEM"}, {"capacity", 5}};
}

// One way the server can turn the client away. An unset account_error is a check too: the test
// then requires that no such event was emitted.
struct RefusalCase {
    const char* name;
    PartyRequest request;
    std::function<AuthReply(const Json&)> answer;  // to `auth`
    std::optional<std::string> in_session;         // sent once connected
    std::string text;
    std::optional<Json> account_error;
};

// The false leaves the connection open after the line; closed_instead_of_answer below passes true
// with no lines to get the opposite.
AuthReply reply(const Json& message) { return {{PartyServerDouble::line(message)}, false}; }

// clang-format off
std::vector<RefusalCase> refusal_cases() {
    // Cases without in_session are refused at the answer to auth; the others sign in normally and
    // are refused by a later line. An error that carries no message shows the general text "Erro
    // do servidor." to the user, but account_error still passes on its code with an empty message.
    return {
        {"error_first_line", {}, [](const Json&) {
             return reply(Json{{"type", "error"}, {"code", "invalid_credentials"}, {"message", "Login ou senha inválidos."}});
         }, std::nullopt, "Login ou senha inválidos.",
         Json{{"code", "invalid_credentials"}, {"message", "Login ou senha inválidos."}}},
        {"other_first_line", {}, [](const Json&) { return reply(Json{{"type", "hello"}}); }, std::nullopt,
         "Acesso recusado.", Json{{"code", ""}, {"message", "Acesso recusado."}}},
        {"no_account", {}, [](const Json&) { return reply(Json{{"type", "ready"}, {"protocol_version", 2}, {"account", Json::object()}}); },
         std::nullopt, "Este servidor ainda não oferece acesso por conta.", std::nullopt},
        {"no_protocol_version", {}, [](const Json&) { return reply(Json{{"type", "ready"}, {"account", Json{{"login", "ana"}}}}); },
         std::nullopt, "O servidor ainda não está preparado para PTs por convite. Aguarde a ativação da versão 6.5.0.",
         std::nullopt},
        {"protocol_one", {}, [](const Json&) { return reply(ready_with({{"protocol_version", 1}})); }, std::nullopt,
         "O servidor ainda não está preparado para PTs por convite. Aguarde a ativação da versão 6.5.0.", std::nullopt},
        {"lobby_answered_with_party", {}, [](const Json&) { return reply(ready_with({{"party", party_with_code("WXYZ2345")}})); },
         std::nullopt, kMismatch, std::nullopt},
        {"join_answered_with_other_code", PartyRequest::join(kJoinCode),
         [](const Json&) { return reply(ready_with({{"party", party_with_code("WXYZ2345")}})); }, std::nullopt, kMismatch,
         std::nullopt},
        {"join_answered_without_party", PartyRequest::join(kJoinCode), [](const Json&) { return reply(ready_with({})); },
         std::nullopt, kMismatch, std::nullopt},
        {"error_in_session", {}, PartyServerDouble::accept, PartyServerDouble::line(Json{{"type", "error"}, {"code", "session_revoked"}}),
         "Erro do servidor.", Json{{"code", "session_revoked"}, {"message", ""}}},
        {"replaced", {}, PartyServerDouble::accept, PartyServerDouble::line(Json{{"type", "replaced"}}), "Sessão substituída.", std::nullopt},
        {"replaced_with_text", {}, PartyServerDouble::accept,
         PartyServerDouble::line(Json{{"type", "replaced"}, {"message", "Entrou em outro PC."}}),
         "Entrou em outro PC.", std::nullopt},
    };
}
// clang-format on

class RefusalTest : public LinkFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Runs one refusal to its end, then checks that the thread stays idle and that reconnect wakes it.
TEST_P(RefusalTest, WaitsForTheUserAfterARefusal) {
    const RefusalCase& c = GetParam();
    // Written without the lock because the thread does not exist yet.
    _config.party = c.request;
    PartyServerDouble server;
    // An ASSERT inside start_scripted leaves only that function; the wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start_scripted(server, c.answer, c.in_session));
    ASSERT_TRUE(_events.wait_for("connection", 1, c.text));
    EXPECT_TRUE(logged("Autenticação recusada: " + c.text));

    auto records = _events.all();
    ASSERT_GE(records.size(), 2u);
    // The roster is cleared directly before the final status, and that status is the last event,
    // so nothing such as server_down may follow it.
    EXPECT_EQ(records[records.size() - 2].type(), "clear_roster");
    EXPECT_EQ(records.back().fields(), (Json{{"connected", false}, {"text", c.text}}));
    Json account_error;
    // Keeps the last account_error and stays null when there was none, which the else branch below
    // relies on.
    for (const auto& r : records)
        if (r.type() == "account_error") account_error = r.fields();
    if (c.account_error) EXPECT_EQ(account_error, *c.account_error);
    else EXPECT_TRUE(account_error.is_null());
    // A refusal means the server was reached, so it must not raise the outage warning.
    EXPECT_EQ(EventLog::matching(records, "server_down"), 0u);

    // No retry by itself; a reconnect request starts the next attempt.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(server.connections(), 1);
    // The client does not say leave on a refused connection, even when the refusal came in the
    // middle of a session.
    EXPECT_EQ(count_type(server.received(), "leave"), 0u);
    _thread->reconnect();
    ASSERT_TRUE(server.wait_until([&](const auto&) { return server.connections() == 2; }));
}

// The case name becomes part of the test name, where GoogleTest accepts only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusalTest, ::testing::ValuesIn(refusal_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// One way the link can break, by bad bytes, a bad answer or a closed connection. Unlike a refusal,
// it has to be retried without the user.
struct LinkErrorCase {
    const char* name;
    PartyRequest request;
    std::function<AuthReply(const Json&)> answer;
    std::optional<std::string> in_session;  // raw bytes sent once connected
    std::string detail;                     // empty: any non-empty detail
    // When false, the test only asks that some detail follows the prefix, and detail stays empty.
    bool exact = true;
};

// clang-format off
std::vector<LinkErrorCase> link_error_cases() {
    // The bad_utf8 case puts 0x28 after the lead byte 0xC3, where a continuation byte from 0x80 to
    // 0xBF has to stand. The oversized line is one byte over MAX_LINE_BYTES before its newline,
    // just enough to pass the limit.
    return {
        {"not_json", {}, PartyServerDouble::accept, std::string("oops\n"), "", false},
        {"not_an_object", {}, PartyServerDouble::accept, std::string("[1]\n"), "Mensagem do servidor não é um objeto JSON."},
        {"bad_utf8", {}, PartyServerDouble::accept, std::string("{\"type\": \"roster\", \"x\": \"\xC3\x28\"}\n"), "", false},
        {"oversized_line", {}, PartyServerDouble::accept, std::string(MAX_LINE_BYTES + 1, ' ') + "\n",
         "Linha do servidor maior que 65536 bytes."},
        {"unreadable_pong", {}, PartyServerDouble::accept, std::string("{\"type\": \"pong\", \"seq\": \"um\"}\n"), "", false},
        {"type_is_a_list", {}, PartyServerDouble::accept, std::string("{\"type\": [\"pong\"]}\n"),
         "Mensagem do servidor com tipo inválido."},
        {"answer_not_an_object", {}, [](const Json&) { return AuthReply{{"\"ready\"\n"}, false}; }, std::nullopt,
         "Mensagem do servidor não é um objeto JSON."},
        {"closed_instead_of_answer", {}, [](const Json&) { return AuthReply{{}, true}; }, std::nullopt, "", false},
        {"invalid_party_in_ready", PartyRequest::join(kJoinCode),
         [](const Json&) {
             // The code is the one asked for, so this is not the mismatch refusal above: a party
             // that cannot be read counts as a link error and is retried.
             return reply(ready_with({{"party", Json{{"id", "nope"}, {"code", kJoinCode}, {"world", "A"}, {"hunt", "B"}}}}));
         },
         std::nullopt, "O servidor não informou uma PT válida."},
    };
}
// clang-format on

class LinkErrorTest : public LinkFixture, public ::testing::WithParamInterface<LinkErrorCase> {};

// Runs one link error and checks its text, the matching log line, the warning and the new attempt.
TEST_P(LinkErrorTest, ReportsAndRetriesAfterAPause) {
    const LinkErrorCase& c = GetParam();
    _config.party = c.request;
    PartyServerDouble server;
    ASSERT_NO_FATAL_FAILURE(start_scripted(server, c.answer, c.in_session));
    const std::string prefix = "Servidor indisponível · ";
    std::string text;
    // Stops at the first failure status and keeps its text; retries may already be adding more
    // behind it.
    ASSERT_TRUE(_events.wait_until([&](const auto& records) {
        for (const auto& r : records)
            if (r.type() == "connection" && r.fields().value("text", "").starts_with(prefix)) {
                text = r.fields().value("text", "");
                return true;
            }
        return false;
    }));
    if (c.exact) EXPECT_EQ(text, prefix + c.detail);
    else EXPECT_GT(text.size(), prefix.size()) << text;
    // Status and log share the detail behind different prefixes, so cutting off the first one
    // gives the text the log line must end with.
    EXPECT_TRUE(logged("Conexão perdida: " + text.substr(prefix.size())));
    ASSERT_TRUE(_events.wait_for("server_down"));
    // Retried by itself, without a leave on the failed connection.
    ASSERT_TRUE(server.wait_until([&](const auto&) { return server.connections() >= 2; }));
    EXPECT_EQ(count_type(server.received(), "leave"), 0u);
}

INSTANTIATE_TEST_SUITE_P(LinkErrors, LinkErrorTest, ::testing::ValuesIn(link_error_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

using TimeLimitTest = LinkFixture;

// Two time limits are run out in turn, the one for the answer to auth and the one for connecting.
// Neither has a message from the server to quote, so the status ends right after the prefix.
TEST_F(TimeLimitTest, SilentAnswerAndStalledHandshakeGiveAnEmptyDetail) {
    _timings.answer_limit = std::chrono::milliseconds(300);
    _timings.connect_limit = std::chrono::milliseconds(300);
    {
        PartyServerDouble silent;
        // An empty reply sends no line and keeps the connection open, so only answer_limit can end
        // the wait.
        silent.on_auth([](const Json&) { return AuthReply{}; });
        start(silent);
        ASSERT_TRUE(_events.wait_for("connection", 2, "Servidor indisponível · "));
        // The thread ends while `silent` still exists; otherwise the closing socket could add a
        // failure of another kind.
        stop_and_wait();
        _thread.reset();
    }
    PartyServerDouble::Options stalled;
    stalled.stall_handshake = true;
    PartyServerDouble server(stalled);
    start(server);
    // _events still holds the failures of the first half, so the count goes on from there to four.
    ASSERT_TRUE(_events.wait_for("connection", 4, "Servidor indisponível · "));
    EXPECT_EQ(server.connections(), 0);  // never past TLS
}

// Certificate and anchor are functions, so TestPki::shared() is called when a test runs and not
// while the cases are being registered. An empty detail_part matches any text, because find("")
// returns 0.
struct TlsCase {
    const char* name;
    std::function<test::CertificatePair()> server_cert;
    std::function<std::string()> ca;  // WVL_TLS_CA
    std::string detail_part;
};

// clang-format off
std::vector<TlsCase> tls_cases() {
    // The first two cases trust the right authority but meet a certificate that another one issued
    // or that does not name 127.0.0.1. In the last two the server is in order and the anchor file
    // is not: it is missing, or holds a private key.
    return {
        {"other_ca", [] { return test::TestPki::shared().server_other; }, [] { return test::TestPki::shared().ca.string(); },
         "certificate verify failed"},
        {"address_not_named", [] { return test::TestPki::shared().server_no_ip; }, [] { return test::TestPki::shared().ca.string(); },
         "IP address mismatch"},
        {"anchor_file_missing", [] { return test::TestPki::shared().server_ip; },
         [] { return (test::TestPki::shared().dir / "missing.crt").string(); }, ""},
        {"anchor_is_not_a_certificate", [] { return test::TestPki::shared().server_ip; },
         [] { return test::TestPki::shared().server_ip.key.string(); }, ""},
    };
}
// clang-format on

class TlsRefusalTest : public LinkFixture, public ::testing::WithParamInterface<TlsCase> {};

// A failed certificate check is handled as a link error, so it has to come back at least twice
// without help.
TEST_P(TlsRefusalTest, BadCertificatesAreLinkErrorsRetried) {
    const TlsCase& c = GetParam();
    auto pair = c.server_cert();
    PartyServerDouble server(PartyServerDouble::Options{true, pair.cert, pair.key, false});
    // Replaces the anchor that SetUp chose; it has to happen before the thread starts connecting.
    wvl::platform::set_env("WVL_TLS_CA", c.ca());
    start(server);
    const std::string prefix = "Servidor indisponível · ";
    std::vector<std::string> failures;
    ASSERT_TRUE(_events.wait_until([&](const auto& records) {
        // The predicate runs again over the whole list at every poll; without clearing, a single
        // failure seen twice would count as two.
        failures.clear();
        for (const auto& r : records)
            if (r.type() == "connection" && r.fields().value("text", "").starts_with(prefix))
                failures.push_back(r.fields().value("text", ""));
        return failures.size() >= 2;
    }));
    for (const auto& text : failures) {
        EXPECT_GT(text.size(), prefix.size());
        EXPECT_NE(text.find(c.detail_part), std::string::npos) << text;
    }
    EXPECT_EQ(server.connections(), 0);  // no line ever reached the server
    // Two failures but one warning: a repeated failure does not raise server_down again.
    EXPECT_EQ(EventLog::matching(_events.all(), "server_down"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusalTest, ::testing::ValuesIn(tls_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TimeLimitTest, NoTrustAnchorMeansNoConnectionAtAll) {
    // The build ships certs/server.crt beside the tests: an empty root stands
    // for an install without it.
    test::TempDir empty_root;
    // The fixture's settings callback passes this on as trust_root. With WVL_TLS_CA unset as well,
    // no anchor is left to find.
    _resource_root = empty_root.path();
    wvl::platform::unset_env("WVL_TLS_CA");
    PartyServerDouble server;
    start(server);
    ASSERT_TRUE(_events.wait_for(
        "connection", 2, "Servidor indisponível · Certificado de conexão ausente. Reinstale o Warvel atualizado."));
    // connections() also stays at 0 after a failed handshake, as in the tests above, so it could
    // not show that no socket was opened at all.
    EXPECT_EQ(server.accepted(), 0);
    EXPECT_EQ(EventLog::matching(_events.all(), "server_down"), 1u);
}

TEST_F(TimeLimitTest, SilentServerIsALinkErrorAndRetried) {
    _timings.silence_limit = std::chrono::milliseconds(1500);
    PartyServerDouble server;
    server.answer_pongs(false);  // in the lobby no rosters come either: nothing after `ready`
    start(server);
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado"));
    // The time to detection is only recorded in the test report; no bound is asserted on it.
    auto connected = std::chrono::steady_clock::now();
    ASSERT_TRUE(_events.wait_for("connection", 1, "Servidor indisponível · Servidor não responde."));
    auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
    RecordProperty("silence_limit_ms", 1500);
    RecordProperty("detected_after_ms", static_cast<int>(detected.count()));
    EXPECT_TRUE(logged("Conexão perdida: Servidor não responde."));
    ASSERT_TRUE(_events.wait_for("server_down"));
    ASSERT_TRUE(server.wait_until([&](const auto&) { return server.connections() >= 2; }));
    EXPECT_EQ(count_type(server.received(), "leave"), 0u);
}

TEST_F(TimeLimitTest, AnyLineCountsAsAnAnswer) {
    // Rosters but no pongs: slow answers to heartbeats are the metrics' business, not a lost link.
    _timings.silence_limit = std::chrono::milliseconds(1000);
    // A party is needed here, because in the lobby no rosters come and the link really would be
    // silent.
    _config.party = PartyRequest::join(kJoinCode);
    PartyServerDouble server;
    server.answer_pongs(false);
    start(server);
    ASSERT_TRUE(_events.wait_for("roster"));
    // Two and a half times the silence limit, so a thread that counted pongs alone would have
    // reported the link by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(EventLog::matching(_events.all(), "connection", "Servidor indisponível · Servidor não responde."), 0u);
    EXPECT_EQ(server.connections(), 1);
}

// What ends the session while one of its writes is stuck.
enum class Ending { reconnect, stop, silence };

struct StuckCase {
    const char* name;
    Ending ending;
};

class StuckPeerTest : public LinkFixture, public ::testing::WithParamInterface<StuckCase> {};

// The server answers `ready` and then reads nothing while keeping the socket
// open: the client's writes stall once the socket buffers are full, and a
// stalled write cannot be cancelled.
TEST_P(StuckPeerTest, EndingTheSessionDoesNotWaitForAStalledWrite) {
    const StuckCase& c = GetParam();
    // Lines back to back against a small receive window fill the socket
    // buffers within moments.
    _timings.heartbeat_interval = std::chrono::milliseconds(0);
    _timings.roster_interval = std::chrono::milliseconds(0);
    // Puts back the default limit in place of the quick one, so that the stop case is held to its
    // 6 s with the value LinkTimings itself gives.
    _timings.close_limit = LinkTimings{}.close_limit;
    // Longer than the 1500 ms pause below, so the writes have time to stall before the silence is
    // noticed.
    if (c.ending == Ending::silence) _timings.silence_limit = std::chrono::milliseconds(2500);
    PartyServerDouble::Options options;
    options.small_buffers = true;
    PartyServerDouble server(options);
    std::atomic<int> auths{0};
    server.on_auth([&auths](const Json& auth) {
        AuthReply reply = PartyServerDouble::accept(auth);
        // Only the first auth raises the counter to 1, so the first connection stops being read
        // and the second works normally. The counter is atomic because the double may run this
        // handler off the test's thread.
        reply.stop_reading = ++auths == 1;
        return reply;
    });
    start(server);
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado"));
    // Gives the back-to-back lines time to fill the buffers before the session is ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));

    // Wants both sides to agree: a second connection at the double and a second "Conectado" from
    // the client.
    auto second_session = [&] {
        return server.wait_until([&](const auto&) { return server.connections() >= 2; }) &&
               _events.wait_for("connection", 2, "Conectado");
    };
    auto ending = std::chrono::steady_clock::now();
    switch (c.ending) {
        case Ending::reconnect:
            _thread->reconnect();
            EXPECT_TRUE(second_session());
            // A requested reconnect is no outage, even if the old connection could not be closed
            // in the usual way.
            EXPECT_EQ(EventLog::matching(_events.all(), "server_down"), 0u);
            break;
        case Ending::stop:
            _thread->stop();
            // real_close waits for the thread 6 s at most.
            EXPECT_TRUE(_thread->wait_for(std::chrono::seconds(6)));
            break;
        case Ending::silence:
            EXPECT_TRUE(_events.wait_for("connection", 1, "Servidor indisponível · Servidor não responde."));
            EXPECT_TRUE(second_session());
            break;
    }
    // Recorded for the report only; the limits that can fail the test are those of the waits
    // above.
    RecordProperty(
        "ended_after_ms",
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ending).count()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(StuckPeer, StuckPeerTest,
                         ::testing::Values(StuckCase{"reconnect", Ending::reconnect}, StuckCase{"stop", Ending::stop},
                                           StuckCase{"silence", Ending::silence}),
                         [](const auto& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
}  // namespace wvl::test
