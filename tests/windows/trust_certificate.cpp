// trust_certificate.exe add|remove CERT.der: puts a certificate into the current user's trusted
// root store, or takes it out again, as an administrator would trust a test intake's certificate.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: trust_certificate add|remove CERT.der\n", stderr);
    return 2;
  }
  const std::wstring action = argv[1];
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PCCERT_CONTEXT certificate =
      CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (certificate == nullptr || root == nullptr) {
    std::fprintf(stderr, "cannot read the certificate or open the root store (%lu)\n", GetLastError());
    return 1;
  }
  bool done = false;
  if (action == L"add") {
    done = CertAddCertificateContextToStore(root, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != 0;
  } else {
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate, nullptr);
    done = found == nullptr || CertDeleteCertificateFromStore(found) != 0;
  }
  CertFreeCertificateContext(certificate);
  CertCloseStore(root, 0);
  if (!done) std::fprintf(stderr, "the root store refused the change (%lu)\n", GetLastError());
  return done ? 0 : 1;
}
