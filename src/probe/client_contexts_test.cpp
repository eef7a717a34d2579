#include "probe/client_contexts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "metrics/test_certificates.h"

namespace quellmark::probe {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate named `name`, in PEM.
std::string certificatePEM(const char* name) {
  metrics::testing::CertFields fields;
  fields.subject = {{NID_commonName, name}};
  const Certificate certificate = metrics::testing::NewCertificate(fields);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  return pem;
}

// Made before main, as the process's first keys: once the TLS client is set up, its
// engine for EC keys (builtin_key_methods.h) makes the test's certificates unreadable.
const std::string kRootA = certificatePEM("A");
const std::string kRootB = certificatePEM("B");

// A CA file whose writes are either settled (stamped 10 seconds ago) or fresh.
class ModuleClientContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "contexts.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    options_.CAFile = (directory_ / "ca.pem").string();
  }
  void TearDown() override { fs::remove_all(directory_); }

  void Write(const std::string& text, bool settled = true) {
    std::ofstream(options_.CAFile, std::ios::trunc) << text;
    if (!settled) return;
    const timespec past{time(nullptr) - 10, 0};
    const timespec times[2] = {past, past};
    ASSERT_EQ(utimensat(AT_FDCWD, options_.CAFile.c_str(), times, 0), 0);
  }

  Result<ClientContext> Get() { return ModuleClientContext(options_); }

  fs::path directory_;
  ClientOptions options_;
};

TEST_F(ModuleClientContextTest, ASettledFileIsReadOnceAndAgainWhenItChanges) {
  Write(kRootA);
  const auto first = Get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*Get(), *first);
  Write(kRootA + kRootB);
  const auto second = Get();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(*Get(), *second);
}

TEST_F(ModuleClientContextTest, AFreshFileIsReadAgainUntilItSettles) {
  Write(kRootA, /*settled=*/false);
  const auto first = Get();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_NE(*Get(), *first);
}

TEST_F(ModuleClientContextTest, AFileWithoutCertificatesFailsUntilItChanges) {
  const std::string want =
      "tls: cannot load CA file: ca_file " + options_.CAFile + ": no certificate in PEM form";
  Write("not a certificate\n");
  EXPECT_EQ(Get().error().message(), want);
  EXPECT_EQ(Get().error().message(), want);
  fs::remove(options_.CAFile);
  EXPECT_EQ(Get().error().message(), "tls: cannot load CA file: ca_file: open " + options_.CAFile +
                                         ": No such file or directory");
  Write(kRootA);
  EXPECT_TRUE(Get());
}

}  // namespace
}  // namespace quellmark::probe
