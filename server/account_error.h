#pragma once

#include <string>
#include <string_view>

#include "core/validation_error.h"

namespace wvl::accounts {

// A refusal of the account store: the Portuguese message the user sees plus a
// short lower-case code for the server's own handling.
class AccountError : public ValidationError {
public:
    AccountError(std::string code, const std::string& message) : ValidationError(message), code(std::move(code)) {}
    std::string code;
};

namespace messages {
inline constexpr std::string_view invalid_email =
    "Informe um e-mail ou usuário válido (3 a 40 letras, números, ponto, hífen ou sublinhado).";
inline constexpr std::string_view email_exists = "Já existe uma conta com esse e-mail.";
inline constexpr std::string_view not_found = "Conta não encontrada.";
inline constexpr std::string_view rate_limited = "Muitas tentativas. Aguarde até 15 minutos.";
inline constexpr std::string_view invalid_credentials = "Login ou senha incorretos.";
inline constexpr std::string_view account_disabled = "Conta suspensa. Entre em contato com o suporte.";
inline constexpr std::string_view session_revoked = "Sessão encerrada. Entre novamente na sua conta.";
}  // namespace messages

// Builds the error for a code from the table above.
inline AccountError account_error(std::string_view code, std::string_view message) {
    return AccountError(std::string(code), std::string(message));
}

}  // namespace wvl::accounts
