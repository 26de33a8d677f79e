/*
 * Checks how resource files are hashed, sorted into the `files` and `files2` tables of a seal, and
 * written out as the CodeResources document. The sorting tests feed made-up entries through
 * add_resource, so they need no files, while the folding and hashing tests write real ones to
 * temporary folders. A seal also keeps a plain list of entries, which is what lets a nested bundle
 * be folded into its parent under new keys. The document tests compare the text written for a
 * whole seal with the same seal rendered in parts, and with the general property-list writer.
 */
#include "inkseal/resources.hpp"

#include "inkseal/bundle.hpp"
#include "inkseal/digest.hpp"
#include "inkseal/tests/support.hpp"
#include "platform/plist/codec.hpp"

namespace inkseal {
namespace {

using namespace inkseal::test;
namespace plist = platform::plist;

ResourceEntry entry(const std::string& key) {
  ResourceEntry e;
  e.key = key;
  // Distinct fill bytes show which digest landed where: 20 bytes of 1 must come from `hash`, 32
  // bytes of 2 from `hash2`.
  e.hash.fill(1);
  e.hash2.fill(2);
  e.in_lproj = key.find(".lproj") != std::string::npos;
  return e;
}

TEST(ResourceSeal, SortsEntriesIntoTheTwoTables) {
  struct Case {
    const char* key;
    bool in_files;
    bool in_files2;
    bool optional;
  };
  // Info.plist is left out of files2 only at the root, so sub/Info.plist is in both tables, while
  // .DS_Store is left out at every depth tried here. An lproj entry is optional, except
  // locversion.plist, which goes into neither table.
  const Case cases[] = {
      {"Info.plist", true, false, false},
      {"PkgInfo", true, false, false},
      {".DS_Store", true, false, false},
      {"sub/.DS_Store", true, false, false},
      {"en.lproj/locversion.plist", false, false, false},
      {"en.lproj/Localizable.strings", true, true, true},
      {"Base.lproj/Main.nib", true, true, true},
      {"sub/Info.plist", true, true, false},
      {"embedded.mobileprovision", true, true, false},
  };
  ResourceSeal seal = new_resource_seal();
  for (const Case& c : cases) add_resource(seal, entry(c.key));
  // All nine entries are kept in the list, even the one that neither table takes.
  EXPECT_EQ(seal.entries.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const plist::Value* first = seal.files.find(c.key);
    const plist::Value* second = seal.files2.find(c.key);
    EXPECT_EQ(first != nullptr, c.in_files);
    EXPECT_EQ(second != nullptr, c.in_files2);
    // In `files`, a required entry is the bare digest, and only an optional one becomes a
    // dictionary. In `files2`, each entry is a dictionary with both digests.
    if (first && c.optional) {
      EXPECT_EQ(*first, plist::Value(plist::Dictionary{{"hash", plist::Value(plist::Data(20, 1))},
                                                       {"optional", plist::Value(true)}}));
    } else if (first) {
      EXPECT_EQ(*first, plist::Value(plist::Data(20, 1)));
    }
    if (second) {
      plist::Dictionary expected{{"hash", plist::Value(plist::Data(20, 1))},
                                 {"hash2", plist::Value(plist::Data(32, 2))}};
      if (c.optional) expected.insert_or_assign("optional", plist::Value(true));
      EXPECT_EQ(*second, plist::Value(expected));
    }
  }
}

TEST(ResourceSeal, FoldsNestedBundlesUnderTheirPath) {
  const fs::path root = make_temp_dir("inkseal-fold");
  const fs::path widget = root / "PlugIns/Widget.appex";
  // Only these two files exist on disk. The Info.plist and x.strings entries can therefore come
  // only from the nested seal, with their digests carried over, while the executable and the
  // CodeResources file have to be read and hashed.
  write_text(widget / "Widget", "exe");
  write_text(widget / "_CodeSignature/CodeResources", "seal");
  NestedBundle nested{widget, "PlugIns/Widget.appex", "Widget", new_resource_seal()};
  add_resource(nested.seal, entry("Info.plist"));
  add_resource(nested.seal, entry("en.lproj/x.strings"));
  ResourceSeal seal = new_resource_seal();
  add_nested_bundle(seal, root, nested);
  std::vector<std::string> keys;
  for (const ResourceEntry& e : seal.entries) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "PlugIns/Widget.appex/Info.plist", "PlugIns/Widget.appex/en.lproj/x.strings",
                      "PlugIns/Widget.appex/Widget", "PlugIns/Widget.appex/_CodeSignature/CodeResources"}));
  // The nested Info.plist was left out of files2 in its own seal. Under the longer key it is no
  // longer a root Info.plist, so the parent must list it; copying the nested tables instead of
  // adding the entries again would lose it.
  EXPECT_TRUE(seal.files2.contains("PlugIns/Widget.appex/Info.plist"));
  const Bytes exe_digest = digest_bytes(DigestKind::Sha256, Bytes{'e', 'x', 'e'});
  EXPECT_EQ(Bytes(seal.entries[2].hash2.begin(), seal.entries[2].hash2.end()), exe_digest);
}

TEST(ResourceSeal, CodeResourcesDocumentHasFixedRules) {
  ResourceSeal seal = new_resource_seal();
  add_resource(seal, entry("a"));
  const Bytes bytes = build_code_resources(seal);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text.rfind("<?xml", 0), 0u);
  EXPECT_NE(text.find("\n\t<key>files</key>"), std::string::npos);
  const plist::Value document = plist::parse(bytes);
  // `root` refers into `document`, which has to stay alive as long as it is used.
  const plist::Dictionary& root = *document.as_dictionary();
  std::vector<std::string> keys;
  for (const auto& [key, value] : root) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "files2", "rules", "rules2"}));
  const plist::Dictionary& rules2 = *root.find("rules2")->as_dictionary();
  EXPECT_EQ(rules2.size(), 10u);
  EXPECT_EQ(rules2.begin()->first, ".*\\.dSYM($|/)");
  EXPECT_EQ(*rules2.find("^(.*/)?\\.DS_Store$"),
            plist::Value(plist::Dictionary{{"omit", plist::Value(true)}, {"weight", plist::Value(2000.0)}}));
  EXPECT_TRUE(root.find("rules")->as_dictionary()->contains("^.*\\.lproj/locversion.plist$"));
}

// Written in parts or whole, the document is the one the property-list writer makes of the seal.
TEST(ResourceSeal, CodeResourcesInPartsEqualTheWholeDocument) {
  const std::vector<std::string> first_keys = {"PlugIns/W.appex/Info.plist", "PlugIns/W.appex/en.lproj/x",
                                               "PlugIns/W.appex/W"};
  // These keys reach the special paths: one needs XML escaping, Info.plist is in `files` only, and
  // the locversion file is in neither table. Together with the three keys of the first part, the
  // whole seal holds seven `files` entries and six `files2` entries.
  const std::vector<std::string> second_keys = {"Info.plist", "a & <b>", "fr.lproj/locversion.plist",
                                                "de.lproj/y", "z"};
  ResourceSeal whole = new_resource_seal(), first = new_resource_seal(), second = new_resource_seal();
  for (const std::string& key : first_keys) {
    add_resource(whole, entry(key));
    add_resource(first, entry(key));
  }
  for (const std::string& key : second_keys) {
    add_resource(whole, entry(key));
    add_resource(second, entry(key));
  }
  plist::Dictionary root;
  root.insert_or_assign("files", whole.files);
  root.insert_or_assign("files2", whole.files2);
  // The rules come from the document of an empty seal, so this comparison tests the tables and the
  // layout, not the content of the rules.
  const plist::Value standard_rules = plist::parse(build_code_resources(new_resource_seal()));
  root.insert_or_assign("rules", *standard_rules.as_dictionary()->find("rules"));
  root.insert_or_assign("rules2", *standard_rules.as_dictionary()->find("rules2"));
  const std::string expected = plist::write_xml(plist::Value(root));
  const Bytes bytes = build_code_resources(whole);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
  // The parts are given in the order in which their keys were added to `whole`, as the joined
  // bytes must match exactly.
  const SealText parts[] = {render_seal_tables(first), render_seal_tables(second)};
  EXPECT_EQ(join_code_resources(parts), bytes);
  // Empty tables stay empty elements.
  const Bytes empty = build_code_resources(new_resource_seal());
  EXPECT_NE(std::string(empty.begin(), empty.end()).find("<key>files</key>\n\t<dict/>\n"), std::string::npos);
}

TEST(ResourceHash, DigestsAtTheParallelBoundary) {
  const fs::path root = make_temp_dir("inkseal-hash");
  Bytes big(kParallelDigestBytes);
  // The shifted term changes every 512 bytes, so neighbouring blocks differ: byte 0 is 0 and byte
  // 512 is 1. Chunks hashed in the wrong order would then change the digest.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 9));
  // One byte below the threshold, so that the two sizes fall on either side of it.
  const Bytes smaller(big.begin(), big.end() - 1);
  write_file(root / "big", big);
  write_file(root / "smaller", smaller);
  write_file(root / "empty", {});
  for (const auto& [name, content] :
       {std::pair{"big", big}, std::pair{"smaller", smaller}, std::pair{"empty", Bytes{}}}) {
    SCOPED_TRACE(name);
    const ResourceEntry e = hash_resource_file(root, root / name);
    EXPECT_EQ(e.key, name);
    EXPECT_EQ(Bytes(e.hash.begin(), e.hash.end()), digest_bytes(DigestKind::Sha1, content));
    EXPECT_EQ(Bytes(e.hash2.begin(), e.hash2.end()), digest_bytes(DigestKind::Sha256, content));
  }
}

TEST(ResourceHash, RelativePathsStayInsideTheBundle) {
  EXPECT_EQ(bundle_relative_path("/a/b", "/a/b/c/d"), "c/d");
  EXPECT_EQ(bundle_relative_path("/a/b/", "/a/b"), "");
  struct Case {
    const char* name;
    fs::path path;
  };
  // The comparison has to go by path components: /a/bc/d starts with the text /a/b but lies
  // outside it, and /a/b/../x leaves it after starting inside. The error carries the path as it
  // was given.
  for (const Case& c : {Case{"outside", "/a/x"}, Case{"sibling prefix", "/a/bc/d"},
                        Case{"climbs out", "/a/b/../x"}, Case{"not UTF-8", "/a/b/\xff"}}) {
    SCOPED_TRACE(c.name);
    const auto error = error_of([&] { bundle_relative_path("/a/b", c.path); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CodeSignError::Kind::InvalidBundlePath);
    EXPECT_EQ(error->path(), c.path);
  }
}

}  // namespace
}  // namespace inkseal
