// For tests only: lets the upload trust a certificate made for a test server. Verification stays on;
// the program itself never calls this, and no option or environment variable reaches it.
#pragma once
#include <filesystem>

namespace funnel {

// The certificate file (PEM) the upload trusts in place of the system store; an empty path restores the
// system store.
void set_upload_ca_file_for_tests(const std::filesystem::path& ca_file);

}  // namespace funnel
