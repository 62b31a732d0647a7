/*
 * Generates a P-256 key and a self-signed X.509 v3 certificate for it, then stores both as PEM
 * files. Write builds and signs the whole certificate in memory and turns both objects into
 * strings through Pem before it touches the disk. WriteNewFile creates each file exclusively, so
 * an existing file is never overwritten. Any OpenSSL failure becomes a std::runtime_error through
 * Fail, carrying the calling thread's last OpenSSL reason.
 */
#include "TTlsSelfSigned.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "TTlsContext.h"

namespace {

// Lets unique_ptr free each OpenSSL object with its own free function, so a throw at any step
// below releases what was already made.
template <typename T, void (*Free)(T*)>
struct TOpenSslFree {
  void operator()(T* pointer) const { Free(pointer); }
};
using TKey = std::unique_ptr<EVP_PKEY, TOpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using TCertificate = std::unique_ptr<X509, TOpenSslFree<X509, X509_free>>;
using TBio = std::unique_ptr<BIO, TOpenSslFree<BIO, BIO_free_all>>;
using TExtension =
    std::unique_ptr<X509_EXTENSION, TOpenSslFree<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + TTlsContext::LastOpenSslError("OpenSSL failed"));
}

// The certificate is given as both issuer and subject because it signs itself and the "hash" key
// identifier is taken from it; the extension is appended at the end (-1).
void AddExtension(X509* certificate, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  const TExtension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
    Fail("cannot add a certificate extension");
}

// Writes text to a new file of this mode; the mode holds from the moment it exists.
void WriteNewFile(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0)
    throw std::runtime_error("cannot create " + path.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so it loops; EINTR retries, while an error or a
  // zero-byte write removes the partial file before throwing.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      throw std::runtime_error("cannot write " + path.string() + ": " + reason);
    }
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);  // whatever the umask took off
  ::close(fd);
}

template <typename Writer>
std::string Pem(Writer write) {
  const TBio memory(BIO_new(BIO_s_mem()));
  if (!memory || !write(memory.get()))
    Fail("cannot encode PEM");
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned length bounds the copy.
  const long size = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void TTlsSelfSigned::Write(const std::filesystem::path& certFile,
                           const std::filesystem::path& keyFile,
                           const std::vector<std::string>& names, int validDays) {
  if (names.empty())
    throw std::invalid_argument("a certificate needs at least one name");
  const TKey key(EVP_EC_gen("P-256"));
  if (!key)
    Fail("cannot make a key");
  const TCertificate certificate(X509_new());
  if (!certificate)
    Fail("cannot make a certificate");
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1)
    Fail("cannot make a serial number");
  // Clearing the top bit keeps the 16-byte big-endian serial positive; a first byte of 0xC3
  // becomes 0x43.
  serial[0] &= 0x7F;  // positive
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  if (!serialSet)
    Fail("cannot set the serial number");
  X509_set_version(certificate.get(), X509_VERSION_3);
  // notBefore lies an hour in the past, for client clocks running slightly behind; with the
  // default 3650 days, notAfter is 315,360,000 seconds ahead.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60 * 60);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 60L * 60 * 24 * validDays);
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(names.front().c_str()), -1, -1,
                             0);
  X509_set_issuer_name(certificate.get(), subject);
  std::string alternatives;
  for (const std::string& name : names) {
    in_addr address{};
    alternatives += alternatives.empty() ? "" : ",";
    alternatives += (::inet_pton(AF_INET, name.c_str(), &address) == 1 ? "IP:" : "DNS:") + name;
  }
  AddExtension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(certificate.get(), NID_key_usage, "critical,digitalSignature,keyCertSign");
  AddExtension(certificate.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(certificate.get(), NID_subject_key_identifier, "hash");
  AddExtension(certificate.get(), NID_subject_alt_name, alternatives);
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0)
    Fail("cannot sign the certificate");

  const std::string keyPem = Pem([&](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
  const std::string certPem =
      Pem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()) == 1; });
  // The key is written first; if the certificate then fails, the key is removed so no half pair is
  // left to block a rerun through O_EXCL.
  WriteNewFile(keyFile, keyPem, 0600);
  try {
    WriteNewFile(certFile, certPem, 0644);
  } catch (...) {
    ::unlink(keyFile.c_str());
    throw;
  }
}
