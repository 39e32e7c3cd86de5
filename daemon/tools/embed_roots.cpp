// Build tool: turns the PEM file of trust roots into a C++ source holding
// each root's DER bytes beside the hash of its subject name, so that the
// daemon can parse a root only when a peer's chain asks for it, and the roots
// as PEM text for the tools that take a file of roots (curl).
//   embed_roots ROOTS.pem OUTPUT.cpp
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: embed_roots ROOTS.pem OUTPUT.cpp\n");
    return 2;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(argv[1], "r"), BIO_free);
  if (!in) {
    std::fprintf(stderr, "embed_roots: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream certs;
  std::ostringstream table;
  std::ostringstream pem;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
    {
      std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), BIO_free);
      char* data = nullptr;
      if (!text || PEM_write_bio_X509(text.get(), cert) != 1) {
        std::fprintf(stderr, "embed_roots: cannot write certificate %d as PEM\n", count + 1);
        return 1;
      }
      const long size = BIO_get_mem_data(text.get(), &data);
      std::istringstream lines(std::string(data, static_cast<std::size_t>(size)));
      for (std::string line; std::getline(lines, line);) pem << "    \"" << line << "\\n\"\n";
    }
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, &ok);
    X509_free(cert);
    if (size <= 0 || !ok) {
      OPENSSL_free(der);
      std::fprintf(stderr, "embed_roots: cannot encode certificate %d\n", count + 1);
      return 1;
    }
    certs << "constexpr unsigned char root" << count << "[] = {";
    for (int i = 0; i < size; ++i) certs << (i % 20 == 0 ? "\n    " : "") << static_cast<unsigned>(der[i]) << ',';
    certs << "};\n";
    table << "    {0x" << std::hex << hash << std::dec << "ul, root" << count << ", sizeof root" << count << "},\n";
    OPENSSL_free(der);
    ++count;
  }
  if (count == 0) {
    std::fprintf(stderr, "embed_roots: no certificate in %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2]);
  out << "// Generated at build time from third_party/mozilla-roots.pem.\n"
         "#include \"ws/trust_roots.hpp\"\n\n"
         "namespace zd::ws {\nnamespace {\n\n"
      << certs.str() << "\nconstexpr TrustRoot roots[] = {\n"
      << table.str() << "};\n\nconstexpr char pem[] =\n"
      << pem.str() << "    \"\";\n\n}  // namespace\n\n"
      << "std::span<const TrustRoot> trust_roots() { return roots; }\n\n"
      << "std::string_view trust_roots_pem_text() { return {pem, sizeof pem - 1}; }\n\n}  // namespace zd::ws\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "embed_roots: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
