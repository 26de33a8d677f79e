/*
 * Checks the texts that CodeSignError gives and the UTF-8 helpers used on bytes that may not be
 * text. Errors are built through static factories, then read back in two forms: what() for a
 * person and debug() in a struct-like notation with quoted, escaped strings. Both forms replace
 * bytes that are not UTF-8, while path() must still give the raw ones.
 */
#include "inkseal/error.hpp"

#include <gtest/gtest.h>

namespace inkseal {
namespace {

TEST(CodeSignError, DisplaysEachVariant) {
  struct Case {
    CodeSignError error;
    std::string display;
    std::string debug;
  };
  // The path with the byte 0xff covers replacement: both texts show EF BF BD, the UTF-8 form of
  // U+FFFD. The cms row with a quote, backslash, newline, tab and escape byte covers quoting:
  // what() passes them through, debug() escapes them.
  const Case cases[] = {
      {CodeSignError::io("/a/b", std::make_error_code(std::errc::no_such_file_or_directory)),
       "I/O error for /a/b: No such file or directory",
       "Io { path: \"/a/b\", source: \"No such file or directory\" }"},
      {CodeSignError::plist("bad tag"), "plist error: bad tag", "Plist(\"bad tag\")"},
      {CodeSignError::missing_info_plist("/x/Info.plist"), "bundle is missing Info.plist: /x/Info.plist",
       "MissingInfoPlist(\"/x/Info.plist\")"},
      {CodeSignError::missing_info_string("CFBundleIdentifier"),
       "Info.plist is missing string key CFBundleIdentifier", "MissingInfoString(\"CFBundleIdentifier\")"},
      {CodeSignError::invalid_bundle_path("/x/\xff.txt"),
       "invalid UTF-8 path inside bundle: /x/\xef\xbf\xbd.txt", "InvalidBundlePath(\"/x/\xef\xbf\xbd.txt\")"},
      {CodeSignError::argument("a"), "argument error: a", "Argument(\"a\")"},
      {CodeSignError::macho("f", "file is too small"), "Mach-O error in f: file is too small",
       "MachO { path: \"f\", message: \"file is too small\" }"},
      {CodeSignError::needs_code_signature_allocation("f", 20480),
       "Mach-O in f has no safe header padding for a new LC_CODE_SIGNATURE load command; requested signature "
       "reservation is 20480 bytes",
       "NeedsCodeSignatureAllocation { path: \"f\", signature_len: 20480 }"},
      {CodeSignError::unsupported_entitlement("$.a[3]"), "unsupported entitlement value for key $.a[3]",
       "UnsupportedEntitlement(\"$.a[3]\")"},
      {CodeSignError::cms("x"), "CMS signing error: x", "Cms(\"x\")"},
      {CodeSignError::cms("a\"b\\c\nd\te\x1b"), "CMS signing error: a\"b\\c\nd\te\x1b",
       "Cms(\"a\\\"b\\\\c\\nd\\te\\u{1b}\")"},
      {CodeSignError::provisioning_profile("y"), "provisioning profile error: y",
       "ProvisioningProfile(\"y\")"},
      {CodeSignError::signature_too_large(17000, 16384),
       "CMS signature blob is 17000 bytes, exceeding the 16384 byte reservation",
       "SignatureTooLarge { actual: 17000, reserved: 16384 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(CodeSignError, KeepsPathBytesAndNamesItsCause) {
  const CodeSignError io = CodeSignError::io("/x/\xff", std::make_error_code(std::errc::permission_denied));
  // Building the error must not alter the path: a caller can then still find the file by path(),
  // whatever its texts show.
  EXPECT_EQ(io.path().native(), "/x/\xff");
  EXPECT_EQ(io.cause(), "Permission denied");
  EXPECT_EQ(CodeSignError::plist("reader text").cause(), "reader text");
  EXPECT_EQ(CodeSignError::cms("x").cause(), "");
}

TEST(Utf8, ValidatesAndReplaces) {
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  // In order: an overlong form of '/', the surrogate U+D800, a three-byte sequence cut after two,
  // a value above U+10FFFF, and a continuation byte with no lead.
  for (const char* bad : {"\xc0\xaf", "\xed\xa0\x80", "\xe2\x82", "\xf5\x80\x80\x80", "\x80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_utf8(bad));
  }
  EXPECT_EQ(lossy_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

}  // namespace
}  // namespace inkseal
