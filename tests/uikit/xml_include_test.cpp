/*
 * Runs LoadXmlWithIncludes over small sets of layout files held in memory and checks the merged
 * tree, the order of the files asked for and the place named in an error. A test fills files_,
 * Load passes a loader that looks names up there, and the outcome lands in document_ and error_.
 * These members are reused when a test loads more than once, so a refused load after a successful
 * one also shows that the earlier tree is dropped. One test takes its files from a ZipArchive
 * instead.
 */
#include "uikit/xml_include.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/uikit/guarded_buffer.h"
#include "tests/uikit/zip_writer.h"
#include "uikit/zip_archive.h"

namespace {

using uikit::kXmlMaxDepth;
using uikit::kXmlMaxIncludeDepth;
using uikit::kXmlMaxIncludes;
using uikit::LoadXmlWithIncludes;
using uikit::XmlDocument;
using uikit::XmlElement;
using uikit::XmlError;
using uikit::XmlLoader;
using uikit::XmlResult;

// Layout files by exact name; the names asked for are kept in order.
class IncludeTest : public testing::Test {
 protected:
  // The lambda keeps a pointer to the fixture and so must not outlive it. The name is noted before
  // the lookup, so names that are not found are in asked_ too. find is used because operator[]
  // would add an empty file for an unknown name, and the load would no longer fail as not found.
  XmlLoader Loader() {
    return [this](const std::wstring& source, std::vector<uint8_t>& bytes) {
      asked_.push_back(source);
      const auto file = files_.find(source);
      if (file == files_.end()) return false;
      bytes.assign(file->second.begin(), file->second.end());
      return true;
    };
  }

  XmlResult Load(const std::wstring& source) {
    return LoadXmlWithIncludes(source, Loader(), document_, &error_);
  }

  std::map<std::wstring, std::string> files_;
  // Grows over all loads of one test; gtest makes a new fixture for each test.
  std::vector<std::wstring> asked_;
  XmlDocument document_;
  XmlError error_;
};

TEST_F(IncludeTest, IncludeIsReplacedByTheRootOfItsFile) {
  // The two Includes here cover both forms, an empty-element tag and a start tag with an end tag,
  // and both kinds of quote.
  files_[L"main.xml"] =
      "<Window>\n"
      "  <Include source=\"caption.xml\" />\n"
      "  <Label name=\"middle\"/>\n"
      "  <Include source='footer.xml'></Include>\n"
      "</Window>";
  files_[L"caption.xml"] = "<Caption name=\"caption\"><Include source=\"close.xml\"/></Caption>";
  files_[L"close.xml"] = "<?xml version=\"1.0\"?>\n<Button name=\"close\"/>";
  files_[L"footer.xml"] = "<Footer name=\"footer\"/>";
  ASSERT_EQ(Load(L"main.xml"), XmlResult::kOk) << testing::PrintToString(error_.message);

  const XmlElement* root = document_.Root();
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->children.size(), 3u);
  EXPECT_EQ(root->children[0]->tag, L"Caption");
  ASSERT_EQ(root->children[0]->children.size(), 1u);
  EXPECT_EQ(root->children[0]->children[0]->tag, L"Button");
  EXPECT_EQ(root->children[0]->children[0]->line, 2);  // its line in its own file
  EXPECT_EQ(root->children[1]->Attribute(L"name"), std::wstring(L"middle"));
  EXPECT_EQ(root->children[2]->tag, L"Footer");
  // Files are asked for depth first in document order: close.xml, named inside caption.xml, comes
  // before footer.xml.
  const std::vector<std::wstring> order = {L"main.xml", L"caption.xml", L"close.xml",
                                           L"footer.xml"};
  EXPECT_EQ(asked_, order);
}

TEST_F(IncludeTest, RootThatIsAnIncludeIsReplacedToo) {
  files_[L"main.xml"] = "<Include source=\"window.xml\"/>";
  files_[L"window.xml"] = "<Window/>";
  ASSERT_EQ(Load(L"main.xml"), XmlResult::kOk);
  EXPECT_EQ(document_.Root()->tag, L"Window");
}

TEST_F(IncludeTest, FilesComeFromTheSkinArchiveWhateverTheirCase) {
  const std::vector<uint8_t> zip =
      uikit_test::BuildZip(
          {{"uiskin.xml", "<Window><Include source=\"pages\\diskinfo.xml\"/></Window>"},
           {"Pages/DiskInfo.xml", "<Page name=\"diskinfo\"/>"}})
          .bytes;
  uikit_test::GuardedBuffer buffer(zip);
  uikit::ZipArchive archive;
  ASSERT_EQ(archive.Open(buffer.data(), buffer.size()), uikit::ZipResult::kOk);
  // Every archive failure becomes false, so an absent member and a damaged one look the same to
  // the load. Case and slashes are matched by Extract: pages\diskinfo.xml finds
  // Pages/DiskInfo.xml.
  const XmlLoader fromArchive = [&](const std::wstring& source, std::vector<uint8_t>& bytes) {
    return archive.Extract(source, bytes) == uikit::ZipResult::kOk;
  };
  ASSERT_EQ(LoadXmlWithIncludes(L"UISkin.xml", fromArchive, document_, &error_), XmlResult::kOk);
  ASSERT_EQ(document_.Root()->children.size(), 1u);
  EXPECT_EQ(document_.Root()->children[0]->Attribute(L"name"), std::wstring(L"diskinfo"));
}

TEST_F(IncludeTest, FaultsNameTheirFileAndLine) {
  struct Row {
    const char* what;
    std::map<std::wstring, std::string> files;
    XmlResult result;
    const wchar_t* source;
    int line;
  };
  const Row rows[] = {
      {"main file missing", {}, XmlResult::kLoadFailed, L"main.xml", 0},
      {"included file missing",
       {{L"main.xml", "<Window>\n\n<Include source=\"absent.xml\"/></Window>"}},
       XmlResult::kLoadFailed,
       L"main.xml",
       3},
      {"missing file two levels down",
       {{L"main.xml", "<Window><Include source=\"page.xml\"/></Window>"},
        {L"page.xml", "<Page>\n<Include source=\"absent.xml\"/></Page>"}},
       XmlResult::kLoadFailed,
       L"page.xml",
       2},
      {"Include without source",
       {{L"main.xml", "<Window>\n<Include file=\"page.xml\"/></Window>"}},
       XmlResult::kMalformed,
       L"main.xml",
       2},
      {"Include with an empty source",
       {{L"main.xml", "<Window>\n<Include source=\"\"/></Window>"}},
       XmlResult::kMalformed,
       L"main.xml",
       2},
      {"error in the main file",
       {{L"main.xml", "<Window>\n</Windows>"}},
       XmlResult::kMalformed,
       L"main.xml",
       2},
      {"error in an included file",
       {{L"main.xml", "<Window><Include source=\"page.xml\"/></Window>"},
        {L"page.xml", "<Page>\n<Label>\n</Page>"}},
       XmlResult::kMalformed,
       L"page.xml",
       3},
      {"file that includes itself",
       {{L"main.xml", "<Window>\n<Include source=\"main.xml\"/></Window>"}},
       XmlResult::kIncludeLimit,
       L"main.xml",
       2},
      {"two files that include each other",
       {{L"main.xml", "<Window><Include source=\"a.xml\"/></Window>"},
        {L"a.xml", "<A>\n<Include source=\"b.xml\"/></A>"},
        {L"b.xml", "<B>\n\n<Include source=\"a.xml\"/></B>"}},
       XmlResult::kIncludeLimit,
       L"b.xml",
       3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    files_ = row.files;
    EXPECT_EQ(Load(L"main.xml"), row.result);
    EXPECT_EQ(error_.result, row.result);
    EXPECT_EQ(error_.source, row.source);
    EXPECT_EQ(error_.line, row.line) << testing::PrintToString(error_.message);
    EXPECT_FALSE(error_.message.empty());
    EXPECT_EQ(document_.Root(), nullptr);
  }
}

// "chain0.xml" includes "chain1.xml" and so on; the last one includes nothing.
std::map<std::wstring, std::string> Chain(int includes) {
  std::map<std::wstring, std::string> files;
  for (int i = 0; i < includes; ++i) {
    files[L"chain" + std::to_wstring(i) + L".xml"] =
        "<L><Include source=\"chain" + std::to_string(i + 1) + ".xml\"/></L>";
  }
  files[L"chain" + std::to_wstring(includes) + L".xml"] = "<End/>";
  return files;
}

TEST_F(IncludeTest, IncludesNestDeepAsTheLimitAndNoDeeper) {
  files_ = Chain(kXmlMaxIncludeDepth);
  EXPECT_EQ(Load(L"chain0.xml"), XmlResult::kOk) << testing::PrintToString(error_.message);
  files_ = Chain(kXmlMaxIncludeDepth + 1);
  EXPECT_EQ(Load(L"chain0.xml"), XmlResult::kIncludeLimit);
  // The one Include too many is in the file reached after kXmlMaxIncludeDepth includes: with a
  // limit of 2, chain2.xml would ask for chain3.xml.
  EXPECT_EQ(error_.source, L"chain" + std::to_wstring(kXmlMaxIncludeDepth) + L".xml");
  EXPECT_EQ(document_.Root(), nullptr);
}

TEST_F(IncludeTest, IncludesAreCountedOverTheWholeLoad) {
  // The Includes stand side by side and name the same file, so nesting stays at one level and no
  // cycle arises. Each use counts, even of a file already loaded.
  auto includes = [](size_t count) {
    std::string text = "<Window>";
    for (size_t i = 0; i < count; ++i) text += "<Include source=\"leaf.xml\"/>";
    return text + "</Window>";
  };
  files_[L"leaf.xml"] = "<Leaf/>";
  files_[L"main.xml"] = includes(kXmlMaxIncludes);
  ASSERT_EQ(Load(L"main.xml"), XmlResult::kOk);
  EXPECT_EQ(document_.Root()->children.size(), kXmlMaxIncludes);
  files_[L"main.xml"] = includes(kXmlMaxIncludes + 1);
  EXPECT_EQ(Load(L"main.xml"), XmlResult::kIncludeLimit);
  EXPECT_EQ(document_.Root(), nullptr);
}

// The depth limit holds for the tree the includes make, counted from the main file's root.
TEST_F(IncludeTest, DepthLimitCountsTheElementsAroundAnInclude) {
  auto nested = [](int depth, const std::string& innermost) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += innermost;
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  // The Include stands at depth kXmlMaxDepth - 2; the included root takes its place.
  files_[L"main.xml"] = nested(kXmlMaxDepth - 3, "<Include source=\"deep.xml\"/>");
  // Its three levels take the depths kXmlMaxDepth - 2 to kXmlMaxDepth, the last one allowed.
  files_[L"deep.xml"] = "<d>\n<d>\n<d/></d></d>";
  ASSERT_EQ(Load(L"main.xml"), XmlResult::kOk) << testing::PrintToString(error_.message);
  files_[L"deep.xml"] = "<d>\n<d>\n<d>\n<d/></d></d></d>";
  EXPECT_EQ(Load(L"main.xml"), XmlResult::kTooDeep);
  EXPECT_EQ(error_.source, L"deep.xml");
  EXPECT_EQ(error_.line, 4);
}

}  // namespace
