#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "server/account_store.h"
#include "server/password.h"
#include "tests/server/books/books_fixture.h"

namespace wvl::accounts {
namespace {

using test::BooksCaseTest;
using test::BooksTest;
using test::query;
using Strings = std::vector<std::string>;

using test::PASSWORD;

class AccountStoreTest : public BooksTest {};
INSTANTIATE_TEST_SUITE_P(Backends, AccountStoreTest, test::BACKENDS,
                         [](const auto& info) { return test::backend_name(info.param); });

TEST_P(AccountStoreTest, CreateStoresTrimmedFoldedLoginThatSignsInWhateverItsCapitals) {
    const AccountRecord created = store.create("  Fulano@Exemplo.COM ", PASSWORD);
    EXPECT_TRUE(std::regex_match(created.id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_EQ(created, (AccountRecord{created.id, "fulano@exemplo.com", 1, 1, 1}));
    EXPECT_EQ(query(db_path, "SELECT created_at, length(password_hash) FROM accounts"),
              Strings{std::to_string(START) + "|118"});
    EXPECT_EQ(audit_actions(), Strings{"created"});
    EXPECT_EQ(query(db_path, "SELECT account_id, created_at FROM audit"),
              Strings{created.id + "|" + std::to_string(START)});

    EXPECT_EQ(store.authenticate("\tFULANO@exemplo.Com ", PASSWORD, "10.0.0.1"), created);
    EXPECT_EQ(store.get(created.id), created);
    EXPECT_EQ(store.find("fulano@EXEMPLO.com"), created);
}

struct Refusal {
    std::string name;
    std::string login;
    std::string password;
    bool allow_test_password;
    std::string code;
    std::string message;
    friend void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }
};

class CreateRefusal : public BooksCaseTest<Refusal> {};

TEST_P(CreateRefusal, WritesNothing) {
    const auto& c = the_case();
    EXPECT_ACCOUNT_ERROR(store.create(c.login, c.password, c.allow_test_password, true), c.code, c.message);
    EXPECT_TRUE(query(db_path, "SELECT * FROM accounts").empty());
    EXPECT_TRUE(audit_actions().empty());
}

const std::string INVALID_EMAIL =
    "Informe um e-mail ou usuário válido (3 a 40 letras, números, ponto, hífen ou sublinhado).";

INSTANTIATE_TEST_SUITE_P(
    Inputs, CreateRefusal,
    ::testing::Combine(test::BACKENDS,
                       ::testing::Values(Refusal{"bad_login_before_bad_password", "ab", "curta", false, "invalid_email",
                                                 INVALID_EMAIL},
                                         Refusal{"underscore_first", "_jogador", PASSWORD, false, "invalid_email",
                                                 INVALID_EMAIL},
                                         Refusal{"eleven", "jogador", std::string(11, 'x'), false, "invalid_password",
                                                 "Use uma senha entre 12 e 128 caracteres."},
                                         Refusal{"five_for_test", "jogador", "12345", true, "invalid_password",
                                                 "Use uma senha entre 6 e 128 caracteres."},
                                         Refusal{"too_long_for_test", "jogador", std::string(129, 'x'), true,
                                                 "invalid_password", "Use uma senha entre 6 e 128 caracteres."})),
    [](const auto& info) { return test::backend_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });

TEST_P(AccountStoreTest, TestPasswordAndSharedTestAccountAreRecorded) {
    const AccountRecord shared = store.create("Teste.Compartilhado", "123456", true, true);
    EXPECT_EQ(shared.email, "teste.compartilhado");
    EXPECT_EQ(shared.max_sessions, 0);
    EXPECT_EQ(audit_actions(), (Strings{"created_test_password", "shared_test_account"}));
    EXPECT_EQ(store.authenticate("teste.compartilhado", "123456").max_sessions, 0);
}

TEST_P(AccountStoreTest, SameLoginTwiceGivesEmailExistsAndNoSecondAuditRow) {
    const AccountRecord first = store.create("jogador@exemplo.com", PASSWORD);
    EXPECT_ACCOUNT_ERROR(store.create("  JOGADOR@exemplo.com", "outra-senha-longa", false, true), "email_exists",
                         "Já existe uma conta com esse e-mail.");
    EXPECT_EQ(audit_actions(), Strings{"created"});
    EXPECT_EQ(query(db_path, "SELECT id FROM accounts"), Strings{first.id});
    EXPECT_EQ(store.authenticate("jogador@exemplo.com", PASSWORD), first);
}

TEST_P(AccountStoreTest, LookupsOfMissingAccounts) {
    EXPECT_EQ(store.get("00000000-0000-4000-8000-000000000000"), std::nullopt);
    EXPECT_ACCOUNT_ERROR(store.find("ninguem@exemplo.com"), "not_found", "Conta não encontrada.");
    EXPECT_ACCOUNT_ERROR(store.find("x"), "invalid_email", INVALID_EMAIL);
    EXPECT_ACCOUNT_ERROR(store.set_enabled("ninguem@exemplo.com", false), "not_found", "Conta não encontrada.");
    EXPECT_ACCOUNT_ERROR(store.reset_password("ninguem@exemplo.com", PASSWORD), "not_found", "Conta não encontrada.");
    EXPECT_TRUE(audit_actions().empty());
}

TEST_P(AccountStoreTest, UnknownLoginAndWrongPasswordGiveTheSameRefusal) {
    store.create("jogador", PASSWORD);
    const std::string message = "Login ou senha incorretos.";
    EXPECT_ACCOUNT_ERROR(store.authenticate("desconhecido", PASSWORD), "invalid_credentials", message);
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", "senha-errada-2024"), "invalid_credentials", message);
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", std::string(129, 'x')), "invalid_credentials", message);
    // Each refused attempt stays counted against the login name and the peer.
    EXPECT_EQ(query(db_path, "SELECT bucket, count FROM login_attempts ORDER BY bucket"),
              (Strings{"email:desconhecido|1", "email:jogador|2", "ip:local|3"}));
}

TEST_P(AccountStoreTest, EverySignInCostsOneKeyDerivation) {
    store.create("jogador", PASSWORD);
    store.create("suspenso", PASSWORD);
    store.set_enabled("suspenso", false);
    struct Attempt {
        const char* login;
        std::string password;
    };
    // Known or not, right or wrong, enabled or not: timing must not tell them apart.
    for (const Attempt& attempt : {Attempt{"jogador", PASSWORD}, Attempt{"jogador", "senha-errada-2024"},
                                   Attempt{"desconhecido", PASSWORD}, Attempt{"suspenso", PASSWORD}}) {
        const std::uint64_t before = key_derivations();
        try {
            store.authenticate(attempt.login, attempt.password);
        } catch (const AccountError&) {
        }
        EXPECT_EQ(key_derivations() - before, 1u) << attempt.login << " / " << attempt.password;
    }
}

TEST_P(AccountStoreTest, StoredHashWithAnotherIterationCountNeverSignsIn) {
    store.create("jogador", PASSWORD);
    // The right key for "correct horse battery", derived with 1000 iterations.
    test::execute(db_path,
                  "UPDATE accounts SET password_hash = 'pbkdf2_sha256$1000$00112233445566778899aabbccddeeff$"
                  "7b45bab25588ef932d09a1d56ad6911d7d7c1759dedf18cb663cd6c3034bd67b'");
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", "correct horse battery"), "invalid_credentials",
                         "Login ou senha incorretos.");
}

TEST_P(AccountStoreTest, DisabledAccountWithRightPasswordIsRefusedAndCounted) {
    store.create("jogador", PASSWORD);
    store.set_enabled("jogador", false);
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", PASSWORD, "192.0.2.7"), "account_disabled",
                         "Conta suspensa. Entre em contato com o suporte.");
    EXPECT_EQ(query(db_path, "SELECT bucket, count FROM login_attempts ORDER BY bucket"),
              (Strings{"email:jogador|1", "ip:192.0.2.7|1"}));
    EXPECT_EQ(audit_actions(), (Strings{"created", "disabled"}));
}

TEST_P(AccountStoreTest, EveryEnabledChangeRevokesSessionsEvenWithoutChange) {
    const AccountRecord signed_in = store.create("jogador", PASSWORD);
    EXPECT_NO_THROW(AccountStore::check_access(store.get(signed_in.id), signed_in.auth_version));
    store.set_enabled("JOGADOR", true);
    const auto now_record = store.get(signed_in.id);
    EXPECT_EQ(now_record->enabled, 1);
    EXPECT_EQ(now_record->auth_version, 2);
    EXPECT_ACCOUNT_ERROR(AccountStore::check_access(now_record, signed_in.auth_version), "session_revoked",
                         "Sessão encerrada. Entre novamente na sua conta.");
    store.set_enabled("jogador", false);
    EXPECT_ACCOUNT_ERROR(AccountStore::check_access(store.get(signed_in.id), 3), "account_disabled",
                         "Conta suspensa. Entre em contato com o suporte.");
    EXPECT_ACCOUNT_ERROR(AccountStore::check_access(std::nullopt), "account_disabled",
                         "Conta suspensa. Entre em contato com o suporte.");
    EXPECT_EQ(audit_actions(), (Strings{"created", "enabled", "disabled"}));
}

TEST_P(AccountStoreTest, ResetPasswordReplacesHashAndRaisesVersion) {
    const AccountRecord account = store.create("jogador", "123456", true);
    EXPECT_ACCOUNT_ERROR(store.reset_password("jogador", "1234567"), "invalid_password",
                         "Use uma senha entre 12 e 128 caracteres.");
    EXPECT_EQ(store.get(account.id)->auth_version, 1);

    store.reset_password("jogador", PASSWORD);
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", "123456"), "invalid_credentials", "Login ou senha incorretos.");
    EXPECT_EQ(store.authenticate("jogador", PASSWORD).auth_version, 2);
    EXPECT_EQ(audit_actions(), (Strings{"created_test_password", "password_reset"}));
}

}  // namespace
}  // namespace wvl::accounts
