/*
 * Pins down the exact texts and the chain searches that callers of the error library can rely on:
 * the order of wrapped messages, identity as opposed to equal wording, system error numbers found
 * through wrappers, and the escapes of Quote.
 */
#include "lib/pkg/errors/errors.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kestrune::errors {
namespace {

TEST(ErrorTest, WrappingReadsFromOutermostContextToRootCause) {
  const Error root("root cause");
  const Error middle = Wrapf(root, "error writing {} key", "/a/b");
  const Error outer("unable to write", middle);
  EXPECT_EQ(outer.message(), "unable to write: error writing /a/b key: root cause");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), middle.message());
  EXPECT_EQ(Error("plain").cause(), nullptr);
}

TEST(ErrorTest, IsComparesIdentityNotText) {
  const Error fixed("unable to decode provided certificate");
  const Error lookalike("unable to decode provided certificate");
  const Error wrapped = Wrapf(Wrapf(fixed, "inner"), "outer");
  EXPECT_TRUE(wrapped.Is(fixed));
  EXPECT_TRUE(fixed.Is(fixed));
  EXPECT_FALSE(wrapped.Is(lookalike));
  // The search runs only from an error to its causes, so a cause does not contain its wrapper.
  EXPECT_FALSE(fixed.Is(wrapped));
  const Error copy = fixed;
  EXPECT_TRUE(copy.Is(fixed));
}

TEST(ErrorTest, FileSystemErrorNamesOperationPathAndLowerCaseReason) {
  const Error e = Error::FromErrno("open", "/a/b", ENOENT);
  EXPECT_EQ(e.message(), "open /a/b: no such file or directory");
  EXPECT_EQ(e.sys_errno(), ENOENT);
  // The wrapper's own sys_errno is 0; HasErrno has to reach the cause to find ENOENT.
  const Error wrapped = Wrapf(e, "config file {} can't be read", "/a/b");
  EXPECT_TRUE(wrapped.HasErrno(ENOENT));
  EXPECT_FALSE(wrapped.HasErrno(EACCES));
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EADDRINUSE), "address already in use");
}

TEST(QuoteTest, EscapesLikeGo) {
  // The last two inputs are invalid UTF-8, a stray byte and a character cut short, and are escaped
  // byte by byte, while the complete two-byte characters before them pass unchanged.
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", R"("")"},
      {"/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt", R"("/etc/kubernetes/pki/mtls/mtls-ca-bundle.crt")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {std::string_view("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestrune::errors
