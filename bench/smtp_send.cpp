// Sends COUNT messages, each with the same PDF attached, through the dispatcher over one STARTTLS
// connection: bench/smtp_vs_smtplib.sh compares it with bench/reference_smtplib.py. The server's
// certificate authority comes from SSL_CERT_FILE.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dispatch/dispatcher.h"

// Prepares the dispatcher and all messages before the clock starts, then times one dispatch_batch
// call over the lot. Anything the dispatcher does within that call, not just the sending of
// messages, is in the figure. The exit status is 0 only if every item comes back as SENT.
int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: smtp_send HOST PORT PDF COUNT\n");
    return 2;
  }
  dispatch::DispatcherOptions options;
  options.host = argv[1];
  options.port = std::atoi(argv[2]);
  options.username = "alice";
  options.password = "s3cret";
  options.from_email = "Billing <billing@example.test>";
  options.email_delay = 0;
  // Drops the log entries, so that printing them adds nothing to the time.
  options.log = [](std::string_view, const core::LogFields&) {};
  // The options are moved from here and must be filled in before this line.
  dispatch::SMTPDispatcher dispatcher(std::move(options));

  std::vector<dispatch::DispatchItem> items(static_cast<std::size_t>(std::atol(argv[4])));
  for (std::size_t i = 0; i < items.size(); ++i) {
    items[i].email = "customer" + std::to_string(i) + "@example.test";
    // Numbers start at INV-1000, and the subject and body below reuse them, so this must be set
    // first.
    items[i].invoice_number = "INV-" + std::to_string(1000 + i);
    items[i].email_subject = "Invoice " + items[i].invoice_number + " from Oskel Automation";
    items[i].html_body = "<p>Dear customer,</p><p>please find invoice " + items[i].invoice_number +
                         " attached. Amount due: $1,234.50.</p><p>Thank you.</p>";
    items[i].pdf_path = argv[3];
  }
  const auto start = std::chrono::steady_clock::now();
  const auto results = dispatcher.dispatch_batch(items);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::size_t sent = 0;
  for (const auto& result : results) sent += result.status == dispatch::DispatchStatus::SENT ? 1 : 0;
  // The mean divides by all items, sent or not: 2 s for 1,000 items is 2.000 ms.
  std::printf("%zu of %zu sent in %.3f s: %.3f ms per message\n", sent, items.size(), took.count(),
              1000 * took.count() / static_cast<double>(items.size()));
  return sent == items.size() ? 0 : 1;
}
