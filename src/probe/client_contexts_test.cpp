#include "probe/client_contexts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "probe/test_certificates.h"

namespace quellmark::probe {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate named `name`, in PEM.
std::string certificatePEM(const char* name) {
  probe::testing::CertFields fields;
  fields.subject = {{NID_commonName, name}};
  const Certificate certificate = probe::testing::NewCertificate(fields);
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

// When a CA file's writes are stamped: settled (10 seconds ago), fresh (now) or a day
// ahead, which stays unsettled until the clock gets there.
enum class Stamp { kSettled, kFresh, kTomorrow };

class ModuleClientContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "contexts.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    options_.CAFile = CAFile("ca.pem");
  }
  void TearDown() override { fs::remove_all(directory_); }

  std::string CAFile(const char* name) const { return (directory_ / name).string(); }

  void Write(const std::string& text, bool settled = true) {
    Write(options_.CAFile, text, settled ? Stamp::kSettled : Stamp::kFresh);
  }
  void Write(const std::string& path, const std::string& text, Stamp stamp) {
    std::ofstream(path, std::ios::trunc) << text;
    if (stamp == Stamp::kFresh) return;
    const timespec when{time(nullptr) + (stamp == Stamp::kSettled ? -10 : 86400), 0};
    const timespec times[2] = {when, when};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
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

// Not for every probe, as long as its times stay ahead: once when first read and once
// more a second later, which shows a rewrite made within the same clock tick.
TEST_F(ModuleClientContextTest, AnUnsettledFileIsReadOnceMoreASecondLater) {
  for (const Stamp stamp : {Stamp::kFresh, Stamp::kTomorrow}) {
    SCOPED_TRACE(stamp == Stamp::kFresh ? "fresh" : "a day ahead");
    options_.CAFile = CAFile(stamp == Stamp::kFresh ? "fresh.pem" : "tomorrow.pem");
    Write(options_.CAFile, kRootA, stamp);
    const auto first = Get();
    ASSERT_TRUE(first) << first.error().message();
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*Get(), *first);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto second = Get();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(*second, *first);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(*Get(), *second);
  }
}

TEST_F(ModuleClientContextTest, OnlyTheContextsOfTheOptionsNamedAreKept) {
  Write(kRootA);
  ClientOptions other = options_;
  other.CAFile = CAFile("other.pem");
  Write(other.CAFile, kRootB, Stamp::kSettled);
  const auto kept = Get();
  auto dropped = ModuleClientContext(other);
  ASSERT_TRUE(kept && dropped);
  const std::weak_ptr<SSL_CTX> dropped_context = *dropped;
  dropped = Fail("let go");

  RetainClientContexts({options_});
  EXPECT_TRUE(dropped_context.expired());
  EXPECT_EQ(*Get(), *kept);
  const auto again = ModuleClientContext(other);
  ASSERT_TRUE(again);
  RetainClientContexts({});
  EXPECT_NE(*Get(), *kept) << "made afresh once dropped";
  EXPECT_EQ(kept->use_count(), 1) << "the cache holds it no more";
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
