// The `smtp` command group: storing the mail-server password in the keychain, the device-code
// sign-in, the stored health state, and a live connection test.
#pragma once
#include <filesystem>
#include <string>

#include "core/config.h"
#include "dispatch/smtp_health.h"

namespace CLI {
class App;
}  // namespace CLI

namespace cli {

// The settings the invoicing commands read: the process environment, after the .env file of the
// current folder has added the variables it does not set. Throws core::ConfigurationError for a
// value a settings group refuses.
core::AppSettings load_command_settings();

// Where the mail-server state files live: SMTP_STATE_DIR with "~" expanded, else ~/.oskel (the
// folder the sign-in keeps its token state in, so both agree).
std::filesystem::path smtp_state_folder(const core::SMTPSettings& smtp);

// The stored health state as the check judges it: with OAuth sign-in configured, the token expiry and
// cache source (into `token_source`) the sign-in recorded. Throws what load_smtp_state throws.
dispatch::SMTPState smtp_health_state(const core::SMTPSettings& smtp, std::string* token_source = nullptr);

// The group as `oskel smtp ...`: registers its commands on `parent` and runs the one parsed.
class SmtpGroup {
 public:
  explicit SmtpGroup(CLI::App& parent);
  bool parsed() const;
  // The exit status of the chosen command; `root` holds the words no command took.
  int run(const CLI::App& root) const;

 private:
  CLI::App* group_;
  CLI::App* set_password_;
  CLI::App* login_;
  CLI::App* status_;
  CLI::App* test_;
  std::string username_;
  bool json_ = false;
};

}  // namespace cli
