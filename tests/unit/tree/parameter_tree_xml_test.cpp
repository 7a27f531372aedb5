// Parameter-tree XML files: the exact format, save-then-load, merges with keep and purge, refused and
// hostile files, number reading, failed saves, xmllint, and loads racing with tree users.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/CLogger.h"
#include "core/CRecursiveMutex.h"
#include "core/TemporaryFiles.h"
#include "platform/io.h"
#include "support/board_root.h"
#include "tree/CParameterNode.h"
#include "tree/ParameterTreeXml.h"

namespace Torvex {
namespace {

namespace fs = std::filesystem;

// Everything a tree holds, as text: types, names, keep flags and every present attribute (doubles
// exactly, in hex), in child order.
void Dump(const CParameterNode* node, std::string& out, int depth = 0) {
  // Each line is the indent (one space per depth), the type's number, the name in brackets and "
  // unkept" when Keep() is false, then the attributes; an Int32 named n holding 5 one level down
  // gives " 4 [n] 5 0 0 0".
  out += std::string(depth, ' ') + std::to_string(static_cast<int>(node->Type())) + " [" + node->Name() + "]" +
         (node->Keep() ? "" : " unkept");
  // Attributes come in index order and only those the type has, so an Int32 lists value, minimum,
  // maximum and default, the same order the saved file uses.
  for (int a = 0; a < kNodeAttributeCount; ++a) {
    if (!AttributePresent(node->Type(), a)) continue;
    char text[64];
    switch (node->Type()) {
      case eNodeType::Boolean: out += node->GetBooleanAttribute(a) ? " 1" : " 0"; break;
      case eNodeType::Pointer: out += node->GetPointerAttribute(a) ? " ptr" : " null"; break;
      case eNodeType::String: out += " \"" + node->GetStringAttribute(a) + "\""; break;
      case eNodeType::Int32: out += " " + std::to_string(node->GetInt32Attribute(a)); break;
      case eNodeType::Float64:
        // %a prints the exact binary value, so 2.5 reads 0x1.4p+1 and any rounding in a save and
        // load shows as a different text.
        std::snprintf(text, sizeof text, " %a", node->GetFloat64Attribute(a));
        out += text;
        break;
      default: break;
    }
  }
  out += "\n";
  // Children follow their parent one space deeper, in sibling order, so two dumps match only when
  // the shapes of the trees match too.
  for (const CParameterNode* c = node->FirstChild(); c != nullptr; c = c->NextSibling()) Dump(c, out, depth + 1);
}

std::string Dump(const CParameterNode* node) {
  std::string out;
  // A null node gives an empty text, so a missing FirstChild shows as a failed comparison instead
  // of a crash.
  if (node != nullptr) Dump(node, out);
  return out;
}

// Branches are made with new and linked with AddChildNode, while leaves go through
// FindOrCreateNode, which also resolves path names. A leaf path with a slash makes the nodes on
// the way with the leaf's type, as "y/z" does in a later test, where y dumps as an Int32.
CParameterNode* Make(CParameterNode* parent, const std::string& path, eNodeType type) {
  CParameterNode* node = nullptr;
  if (type == eNodeType::Branch) {
    node = new CParameterNode(path, type);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return and can only be used in void
    // functions; a failed link still returns the node.
    EXPECT_EQ(parent->AddChildNode(node), 0);
  } else {
    EXPECT_EQ(parent->FindOrCreateNode(path, type, &node), 0);
  }
  return node;
}

// One subscriber notification: the node and the kind number passed to the callback. The defaulted
// comparison lets a whole expected list be checked with one EXPECT_EQ.
struct Notice {
  CParameterNode* node;
  int kind;
  bool operator==(const Notice&) const = default;
};
// Callback handed to Subscribe; its context is the vector that notices are appended to, in the
// order they are delivered.
void Record(CParameterNode* node, int kind, void* context) {
  static_cast<std::vector<Notice>*>(context)->push_back({node, kind});
}

class Xml : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own board root. The settings directory is made on the host before
    // mounting, so /yaffs/settings is there once /yaffs is mounted.
    board_ = torvex_test::MakeBoardRoot("tree");
    fs::create_directories(board_ / "yaffs" / "settings");
    ASSERT_EQ(platform::mount("", "/yaffs", "yaffs"), 0);
    // /romfs is mounted as well for the save that must fail on a read-only file system.
    ASSERT_EQ(platform::mount("", "/romfs", "romfs"), 0);
  }
  void TearDown() override {
    // Tests that delete tree_ themselves either give it a new tree or set it to nullptr, so this
    // delete does not free a tree twice.
    delete tree_;
    torvex_test::RemoveBoardRoot(board_);
  }

  // Writes `text` as the flash file /yaffs/settings/NAME and returns its firmware path.
  std::string Put(const std::string& name, const std::string& text) {
    // Binary mode writes every byte as given, including the NULs and CRs the hostile cases depend
    // on.
    std::ofstream(board_ / "yaffs" / "settings" / name, std::ios::binary) << text;
    return "/yaffs/settings/" + name;
  }
  // Maps a firmware path to the host file under the board root by dropping the leading slash:
  // "/yaffs/settings/a.xml" becomes board_/yaffs/settings/a.xml. The path must start with '/'.
  std::string Host(const std::string& firmware_path) const { return (board_ / firmware_path.substr(1)).string(); }
  // Reads the host file back byte for byte, so a saved file can be compared exactly.
  std::string Read(const std::string& firmware_path) const {
    std::ifstream in(Host(firmware_path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A tree with every node type and awkward values.
  CParameterNode* Sample() {
    auto* root = new CParameterNode("root", eNodeType::Branch);
    auto* sys = Make(root, "system", eNodeType::Branch);
    auto* b = Make(sys, "flag", eNodeType::Boolean);
    b->SetBooleanAttribute(eAttrValue, true);
    // Static, so the pointer stays valid for the whole test; Dump only shows whether it is null.
    static int object;
    Make(sys, "object", eNodeType::Pointer)->SetPointerAttribute(eAttrValue, &object);
    // The name itself holds &, <, > and quotes, so escaping is exercised in the name attribute as
    // well as in values.
    auto* s = Make(sys, "text & <names> \"q\"", eNodeType::String);
    // The value mixes XML specials, printf-style percent signs, a tab, LF, CRLF, a CDATA
    // terminator, apostrophes and multi-byte UTF-8. The save-then-load test requires all of it
    // back unchanged.
    s->SetStringAttribute(eAttrValue, "a&b<c\"d>e%f%%s\tg\nh\r\ni  ]]> 'j' \xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E");
    // Leading and trailing spaces in a default must not be trimmed by the reader.
    s->SetStringAttribute(eAttrDefault, " leading and trailing ");
    s->SetStringAttribute(eAttrChoices, "ASCii,INTeger");
    auto* i = Make(sys, "count", eNodeType::Int32);
    i->SetInt32Attribute(eAttrValue, -42);
    // Both Int32 extremes, so neither end may overflow on the way out or back in.
    i->SetInt32Attribute(eAttrMinimum, INT32_MIN);
    i->SetInt32Attribute(eAttrMaximum, INT32_MAX);
    i->SetInt32Attribute(eAttrDefault, 7);
    auto* comm = Make(root, "comm_parms", eNodeType::Branch);
    // A Branch with no children, which a save still writes and a load recreates.
    Make(comm, "empty", eNodeType::Branch);
    auto* f = Make(comm, "ppm_ref", eNodeType::Float64);
    f->SetFloat64Attribute(eAttrValue, 3.4);
    // A tiny negative number, infinity and a 15-digit integer sit at the edges of the number text.
    // Each is reproduced exactly by 15 significant digits, which the save-then-load test demands
    // to the bit.
    f->SetFloat64Attribute(eAttrMinimum, -1.5e-300);
    f->SetFloat64Attribute(eAttrMaximum, HUGE_VAL);
    f->SetFloat64Attribute(eAttrDefault, 123456789012345.0);
    f->SetFloat64Attribute(eAttrDigits, 6);
    return root;
  }

  fs::path board_;
  std::vector<Notice> notices;      // outlives tree_, whose deletion it may record
  CParameterNode* tree_ = nullptr;  // deleted at the end of each test
};

// Pins down the saved bytes: no declaration, one element per line, attributes in a fixed order,
// and attributes never set written as 0 or as an empty text.
TEST_F(Xml, FileFormatIsExact) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  Make(tree_, "b", eNodeType::Boolean)->SetBooleanAttribute(eAttrValue, true);
  static int object;
  Make(tree_, "p", eNodeType::Pointer)->SetPointerAttribute(eAttrValue, &object);
  auto* s = Make(tree_, "s", eNodeType::String);
  // Only &, <, the quote and tab, LF and CR are escaped in the expected output, while % and > are
  // written as they are. Whitespace goes out as character references because an XML reader turns
  // literal tab, LF and CR in an attribute into spaces, as the attribute-text test shows.
  s->SetStringAttribute(eAttrValue, "a&b<c\"d\te\nf\rg%h>");
  s->SetStringAttribute(eAttrChoices, "x,y");
  auto* i = Make(tree_, "i", eNodeType::Int32);
  i->SetInt32Attribute(eAttrValue, -5);
  i->SetInt32Attribute(eAttrMaximum, INT32_MAX);
  auto* f = Make(tree_, "f", eNodeType::Float64);
  // 0.1 + 0.2 is not exactly 0.3, yet it is written as 0.3 because only 15 significant digits are
  // kept.
  f->SetFloat64Attribute(eAttrValue, 0.1 + 0.2);
  f->SetFloat64Attribute(eAttrMinimum, -1e300);
  f->SetFloat64Attribute(eAttrMaximum, HUGE_VAL);
  f->SetFloat64Attribute(eAttrDefault, M_PI);
  f->SetFloat64Attribute(eAttrDigits, 6);
  auto* sub = Make(tree_, "sub", eNodeType::Branch);
  Make(sub, "child", eNodeType::Int32);
  CParameterNode* under_leaf = nullptr;
  // A node below a leaf. The expected text has no not_written element, so a save writes no
  // children of a leaf.
  ASSERT_EQ(tree_->FindOrCreateNode("i/not_written", eNodeType::Int32, &under_leaf), 0);

  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/format.xml", tree_), 0);
  EXPECT_EQ(Read("/yaffs/settings/format.xml"),
            "<Branch name=\"root\">\n"
            "<Boolean name=\"b\" value=\"1\" default=\"0\"/>\n"
            "<Pointer name=\"p\" value=\"00000000\"/>\n"
            "<String name=\"s\" value=\"a&amp;b&lt;c&quot;d&#9;e&#10;f&#13;g%h>\" default=\"\" choices=\"x,y\"/>\n"
            "<Int32 name=\"i\" value=\"-5\" minimum=\"0\" maximum=\"2147483647\" default=\"0\"/>\n"
            "<Float64 name=\"f\" value=\"0.3\" minimum=\"-1e+300\" maximum=\"inf\" default=\"3.14159265358979\" "
            "digits=\"6\"/>\n"
            "<Branch name=\"sub\">\n"
            "<Int32 name=\"child\" value=\"0\" minimum=\"0\" maximum=\"0\" default=\"0\"/>\n"
            "</Branch>\n"
            "</Branch>\n");
  // The temporary file the save writes through is gone once the save succeeds.
  EXPECT_FALSE(fs::exists(Host(TemporaryFileName("/yaffs/settings/format.xml", 0))));
}

TEST_F(Xml, SaveThenLoadGivesAnIdenticalTreeWithPointersNull) {
  tree_ = Sample();
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/LastPowerOff.xml", tree_), 0);
  CParameterNode* loaded = nullptr;
  // nullptr as the third argument builds a new tree that the caller owns, hence the unique_ptr.
  ASSERT_EQ(LoadTreeFromXml("/yaffs/settings/LastPowerOff.xml", &loaded, nullptr), 0);
  std::unique_ptr<CParameterNode> owner(loaded);
  ASSERT_NE(loaded, nullptr);

  // Only the Pointer is cleared, and only in the original, so every other attribute, doubles to
  // the bit, must come back unchanged.
  CParameterNode* object = nullptr;
  ASSERT_EQ(tree_->FindNode("system/object", &object), 0);
  object->SetPointerAttribute(eAttrValue, nullptr);  // a load brings Pointers back null
  EXPECT_EQ(Dump(loaded), Dump(tree_));

  // Saving the loaded tree gives the same bytes again.
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/again.xml", loaded), 0);
  // A second save of the loaded tree is byte-identical, so one save and load settles the format.
  EXPECT_EQ(Read("/yaffs/settings/again.xml"), Read("/yaffs/settings/LastPowerOff.xml"));
}

TEST_F(Xml, Float64ValuesKeepFifteenSignificantDigits) {
  // Each case holds the value set, the text the file must contain and the double the load gives
  // back. The last two differ when 15 digits cannot hold the value.
  const struct {
    double value;
    const char* text;
    double loaded;
  } cases[] = {
      {0.1 + 0.2, "0.3", 0.3},
      {M_PI, "3.14159265358979", 3.14159265358979},
      {1.0 / 3.0, "0.333333333333333", 0.333333333333333},
      {-0.0, "0", 0.0},  // the sign of zero is not stored
      {2e-308, "2e-308", 2e-308},
      {4.9406564584124654e-324, "4.94065645841247e-324", 4.94065645841247e-324},
      {-HUGE_VAL, "-inf", -HUGE_VAL},
  };
  for (const auto& c : cases) {
    // Every case starts from a fresh tree; the first pass deletes nullptr, which does nothing.
    delete tree_;
    tree_ = new CParameterNode("root", eNodeType::Branch);
    Make(tree_, "f", eNodeType::Float64)->SetFloat64Attribute(eAttrValue, c.value);
    ASSERT_EQ(SaveTreeToXml("/yaffs/settings/f.xml", tree_), 0);
    // The search covers the whole attribute with its quotes, so "0.3" cannot match inside a longer
    // text such as "0.30000000000000004".
    EXPECT_NE(Read("/yaffs/settings/f.xml").find(std::string("value=\"") + c.text + "\""), std::string::npos) << c.text;
    CParameterNode* loaded = nullptr;
    ASSERT_EQ(LoadTreeFromXml("/yaffs/settings/f.xml", &loaded, nullptr), 0);
    std::unique_ptr<CParameterNode> owner(loaded);
    CParameterNode* f = nullptr;
    ASSERT_EQ(loaded->FindNode("f", &f), 0);
    EXPECT_EQ(f->GetFloat64Attribute(eAttrValue), c.loaded) << c.text;
  }
  // NaN is written and read back as NaN.
  delete tree_;
  tree_ = new CParameterNode("root", eNodeType::Branch);
  // NaN compares unequal to itself, so it is checked with isnan outside the table.
  Make(tree_, "f", eNodeType::Float64)->SetFloat64Attribute(eAttrValue, std::nan(""));
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/nan.xml", tree_), 0);
  CParameterNode* loaded = nullptr;
  ASSERT_EQ(LoadTreeFromXml("/yaffs/settings/nan.xml", &loaded, nullptr), 0);
  std::unique_ptr<CParameterNode> owner(loaded);
  EXPECT_TRUE(std::isnan(loaded->FirstChild()->GetFloat64Attribute(eAttrValue)));
}

TEST_F(Xml, BytesXmlCannotCarryAreWrittenAsQuestionMarksAndTheFileStaysReadable) {
  const struct {
    std::string stored;
    std::string loaded;
  } cases[] = {
      {std::string("a\0b", 3), "a?b"},
      {"\x01\x1F\x7F", "??\x7F"},
      {"\xFF\xFE", "??"},
      {"x\xC3", "x?"},               // truncated sequence at the end
      {"\xC3(", "?("},               // bad continuation
      {"\xC0\xAF", "??"},            // overlong '/'
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xEF\xBF\xBE", "???"},       // U+FFFE
      {"\xF4\x90\x80\x80", "????"},  // beyond U+10FFFF
      {"\xC2\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF", "\xC2\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF"},  // valid edges
  };
  // One String node per case, named s0, s1 and so on, so each result can be looked up by its
  // index.
  tree_ = new CParameterNode("root", eNodeType::Branch);
  std::vector<CParameterNode*> nodes;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    nodes.push_back(Make(tree_, "s" + std::to_string(i), eNodeType::String));
    nodes.back()->SetStringAttribute(eAttrValue, cases[i].stored);
  }
  // A name with a control byte and a stray high byte is replaced the same way and loads as
  // "bad?name?".
  Make(tree_, std::string("bad\x01name\xFF", 9), eNodeType::Int32)->SetInt32Attribute(eAttrValue, 3);
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/bytes.xml", tree_), 0);
  CParameterNode* loaded = nullptr;
  ASSERT_EQ(LoadTreeFromXml("/yaffs/settings/bytes.xml", &loaded, nullptr), 0);
  std::unique_ptr<CParameterNode> owner(loaded);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    CParameterNode* s = nullptr;
    ASSERT_EQ(loaded->FindNode("s" + std::to_string(i), &s), 0);
    // The loaded text, not the stored one, is what must match: each byte XML cannot carry became a
    // '?'.
    EXPECT_EQ(s->GetStringAttribute(eAttrValue), cases[i].loaded) << "case " << i;
  }
  CParameterNode* renamed = nullptr;
  ASSERT_EQ(loaded->FindNode("bad?name?", &renamed), 0);
  EXPECT_EQ(renamed->GetInt32Attribute(eAttrValue), 3);
}

// Runs xmllint on a saved tree: it must say the file is well-formed.
TEST_F(Xml, SavedTreePassesXmllint) {
  std::string xmllint;
  // Every directory is tried and the last that holds an executable xmllint is used. With none
  // found the test fails instead of being skipped.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/xmllint").c_str(), X_OK) == 0) xmllint = std::string(dir) + "/xmllint";
  }
  ASSERT_FALSE(xmllint.empty()) << "xmllint not found: install libxml2-utils (tools/install-deps.sh)";
  tree_ = Sample();
  // Control bytes, a byte that is not UTF-8 and an embedded NUL, all of which the writer must turn
  // into something xmllint accepts.
  Make(tree_, "controls", eNodeType::String)->SetStringAttribute(eAttrValue, std::string("\x01\x02\xFF\0end", 7));
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/lint.xml", tree_), 0);
  // The host path is single-quoted for the shell, and stderr joins the pipe, so any diagnostic
  // lands in output.
  const std::string command = xmllint + " --noout '" + Host("/yaffs/settings/lint.xml") + "' 2>&1";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose gives the command's wait status, where zero is a successful exit. With --noout a
  // well-formed file prints nothing at all.
  EXPECT_EQ(::pclose(pipe), 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(Xml, MergeSetsChangedValuesCreatesMissingNodesAndPurgesTheRest) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* comm = Make(tree_, "comm_parms", eNodeType::Branch);
  auto* id = Make(comm, "id", eNodeType::String);
  id->SetStringAttribute(eAttrValue, "old");
  auto* same = Make(comm, "same", eNodeType::Int32);
  same->SetInt32Attribute(eAttrValue, 4);
  auto* object = Make(comm, "object", eNodeType::Pointer);
  static int published;
  object->SetPointerAttribute(eAttrValue, &published);
  auto* extra = Make(comm, "extra", eNodeType::Float64);
  // Subscribing before the load lets the test list exactly which changes notify.
  for (CParameterNode* n : {comm, id, same, object, extra}) n->Subscribe(&Record, &notices);

  const std::string path = Put("merge.xml",
                               "<Branch name=\"root\">\n"
                               "<Branch name=\"comm_parms\">\n"
                               "<String name=\"id\" value=\"new\" default=\"old\" choices=\"\"/>\n"
                               "<Int32 name=\"same\" value=\"4\"/>\n"
                               "<Pointer name=\"object\" value=\"00000000\"/>\n"
                               "<Boolean name=\"added\" value=\"1\"/>\n"
                               "</Branch>\n"
                               "</Branch>\n");
  CParameterNode* result = nullptr;
  // Passing tree_ merges into it, and on success result is that same tree.
  ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
  EXPECT_EQ(result, tree_);
  CParameterNode* added = nullptr;
  ASSERT_EQ(comm->FindNode("added", &added), 0);
  EXPECT_TRUE(added->GetBooleanAttribute(eAttrValue));
  EXPECT_EQ(id->GetStringAttribute(eAttrValue), "new");
  EXPECT_EQ(id->GetStringAttribute(eAttrDefault), "old");
  EXPECT_EQ(object->GetPointerAttribute(eAttrValue), &published) << "a load never changes a Pointer";
  // Nodes that were not changed are absent: "same" gets its same 4 again, the Pointer element
  // carries null, and id's empty choices match what it held. "extra" is not in the file, so the
  // purge deletes it.
  const std::vector<Notice> expected = {
      {id, eAttrValue},
      {id, eAttrDefault},              // the changed attributes, in document order
      {comm, eNotifyChildrenChanged},  // "added" linked
      {extra, eNotifyNodeDeleted},
      {extra, eNotifyChildrenChanged},  // purge
  };
  EXPECT_EQ(notices, expected);
  // After a successful merge every remaining node has its keep flag set again.
  EXPECT_EQ(Dump(tree_).find("unkept"), std::string::npos);
}

TEST_F(Xml, PurgeReportsADeletedNodeThatStillHadChildren) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* x = Make(tree_, "x", eNodeType::Branch);
  Make(x, "y", eNodeType::Int32);
  // The file reaches y through a path name but never names x itself.
  const std::string path = Put("purge.xml", "<Branch name=\"root\"><Int32 name=\"x/y\" value=\"1\"/></Branch>");
  CParameterNode* result = nullptr;
  // x is never named, so the purge deletes it while y still hangs below it; the test expects the
  // result 4 and an empty root.
  EXPECT_EQ(LoadTreeFromXml(path, &result, tree_), 4);
  EXPECT_EQ(tree_->FirstChild(), nullptr);
}

TEST_F(Xml, NamesFollowThePathRulesAndBranchEndsReturnToTheEnclosingBranch) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* a = Make(tree_, "a", eNodeType::Branch);
  auto* b = Make(a, "b", eNodeType::Int32);
  // "./b" resolves to a/b itself, so b's value is set and no new node is made.
  const std::string path = Put("paths.xml",
                               "<Branch name=\"root\">"
                               "<Branch name=\"a\">"
                               "<Int32 name=\"./b\" value=\"9\"/>"
                               "<Branch name=\"..\"></Branch>"  // resolves to root; its end returns to a
                               "<Int32 name=\"c\" value=\"3\"/>"
                               "</Branch>"
                               "</Branch>");
  CParameterNode* result = nullptr;
  ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
  EXPECT_EQ(b->GetInt32Attribute(eAttrValue), 9);
  CParameterNode* c = nullptr;
  EXPECT_EQ(tree_->FindNode("a/c", &c), 0);
  EXPECT_EQ(c->GetInt32Attribute(eAttrValue), 3);
}

TEST_F(Xml, AttributeTextsThatCannotBeSetEndTheElementsAttributesButNotTheLoad) {
  struct Case {
    const char* element;
    const char* expected;  // Dump of the node after the load
  };
  // The first attribute a type lacks (bogus, choices on a number, minimum on a Boolean, digits on
  // a String) ends the element, so later ones are not applied. " 12abc" reads as 12 and "+7" as 7,
  // and a Boolean takes any nonzero as 1. Float64 inf is above maximum 8 (0x1p3) and takes the
  // default 0, while the file's range is kept. Literal LF and tab in an attribute become spaces,
  // but &#10; and &#x9; stay.
  const Case cases[] = {
      {"<Int32 name=\"n\" value=\"5\" bogus=\"1\" default=\"7\"/>", "4 [n] 5 0 0 0\n"},
      {"<Int32 name=\"n\" choices=\"1\" value=\"5\"/>", "4 [n] 0 0 0 0\n"},
      {"<Int32 name=\"n\" value=\" 12abc\" default=\"+7\"/>", "4 [n] 12 0 0 7\n"},
      {"<Boolean name=\"n\" value=\"2\" default=\"0\"/>", "1 [n] 1 0\n"},
      {"<Boolean name=\"n\" minimum=\"1\" value=\"1\"/>", "1 [n] 0 0\n"},
      {"<Float64 name=\"n\" value=\"inf\" minimum=\"1e-320\" maximum=\"0x1p3\" digits=\"2.5\"/>",
       "5 [n] 0x0p+0 0x0.00000000007e8p-1022 0x1p+3 0x0p+0 0x1.4p+1\n"},  // outside its range: default
      {"<Float64 name=\"n\" choices=\"1\"/>", "5 [n] 0x0p+0 0x0p+0 0x0p+0 0x0p+0 0x0p+0\n"},
      {"<String name=\"n\" value=\"  %d %s \" digits=\"x\" default=\"d\"/>", "3 [n] \"  %d %s \" \"\" \"\"\n"},
      {"<String name=\"n\" value=\"a&#10;b&#x9;c\" default=\"a\nb\tc\"/>", "3 [n] \"a\nb\tc\" \"a b c\" \"\"\n"},
  };
  for (const Case& c : cases) {
    CParameterNode* result = nullptr;
    // Every case reuses attrs.xml and builds a new tree, since the third argument is nullptr.
    const std::string path = Put("attrs.xml", std::string("<Branch name=\"root\">") + c.element + "</Branch>");
    // Each case still returns 0: an attribute that cannot be set ends that element only.
    ASSERT_EQ(LoadTreeFromXml(path, &result, nullptr), 0) << c.element;
    std::unique_ptr<CParameterNode> owner(result);
    EXPECT_EQ(Dump(result->FirstChild()), c.expected) << c.element;
  }
}

// Writes a unique mark into the log; LogAfter gives what was logged after it.
std::string MarkLog() {
  // The atomic counter makes every mark unique, even across tests, so LogAfter cannot stop at an
  // older one.
  static std::atomic<unsigned> next{0};
  const std::string mark = "test mark " + std::to_string(next.fetch_add(1)) + "\n";
  g_Logger.Printf("%s", mark.c_str());
  return mark;
}
std::string LogAfter(const std::string& mark) {
  // The copy is owned here, released with delete[], and read as a NUL-terminated text.
  std::unique_ptr<char[]> copy(g_Logger.CopyBuffer());
  const std::string text(copy.get());
  // rfind takes the last copy of the mark; if the mark is not in the buffer, the whole buffer is
  // returned.
  const std::size_t at = text.rfind(mark);
  return at == std::string::npos ? text : text.substr(at + mark.size());
}

// A number that cannot be read, or that its type cannot hold, refuses the whole file with its line;
// the tree merged into is left as it was.
TEST_F(Xml, UnreadableNumbersRefuseTheFileWithTheirLine) {
  const char* elements[] = {
      "<Int32 name=\"n\" value=\"abc\" default=\"7\"/>", "<Int32 name=\"n\" value=\"1\" maximum=\"2147483648\"/>",
      "<Int32 name=\"n\" value=\"-2147483649\"/>",       "<Int32 name=\"n\" value=\"99999999999999999999\"/>",
      "<Boolean name=\"n\" value=\"4294967297\"/>",      "<Float64 name=\"n\" value=\"1e999\" default=\"2\"/>",
      "<Float64 name=\"n\" value=\"-1e999\"/>",          "<Float64 name=\"n\" value=\"\"/>",
  };
  for (const char* element : elements) {
    SCOPED_TRACE(element);
    tree_ = new CParameterNode("root", eNodeType::Branch);
    // n is an Int32, so the Boolean and Float64 elements named n do not even match its type, yet
    // they still refuse the file.
    auto* n = Make(tree_, "n", eNodeType::Int32);
    n->SetInt32Attribute(eAttrValue, 5);
    const std::string mark = MarkLog();
    const std::string path =
        Put("numbers.xml",
            std::string("<Branch name=\"root\">\n<Int32 name=\"m\" value=\"1\"/>\n") + element + "\n</Branch>");
    CParameterNode* result = nullptr;
    EXPECT_EQ(LoadTreeFromXml(path, &result, tree_), eNotWellFormed);
    EXPECT_EQ(n->GetInt32Attribute(eAttrValue), 5);
    // m comes before the bad element in the file, so its absence shows nothing is applied before
    // the whole file has been read.
    EXPECT_NE(tree_->FindNode("m", nullptr), 0) << "nothing of a refused file is merged";
    const std::string log = LogAfter(mark);
    EXPECT_NE(log.find("unreadable number"), std::string::npos) << log;
    EXPECT_NE(log.find("at line 3"), std::string::npos) << log;
    delete tree_;
    // Reset so the next pass, and TearDown, do not free this tree again.
    tree_ = nullptr;
  }
}

// A value outside its node's range takes the node's default, with a log line; the range is the
// one the running tree holds, not the one the file claims.
TEST_F(Xml, ValuesOutsideTheRunningRangeTakeTheDefault) {
  struct Case {
    const char* element;
    std::int32_t value;  // after the load
  };
  // The running range is 40 to 100 with default 70. 500 and 39 lie outside and take 70, even where
  // the file claims maximum 1000 and default 600. 40 and 100 are kept, so both bounds are
  // inclusive.
  const Case cases[] = {
      {"<Int32 name=\"limit\" value=\"500\" minimum=\"40\" maximum=\"100\" default=\"70\"/>", 70},
      {"<Int32 name=\"limit\" value=\"500\" minimum=\"40\" maximum=\"1000\" default=\"600\"/>", 70},
      {"<Int32 name=\"limit\" value=\"39\"/>", 70},
      {"<Int32 name=\"limit\" value=\"40\"/>", 40},
      {"<Int32 name=\"limit\" value=\"100\"/>", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    tree_ = new CParameterNode("root", eNodeType::Branch);
    auto* limit = Make(tree_, "limit", eNodeType::Int32);
    limit->SetInt32Attribute(eAttrMinimum, 40);
    limit->SetInt32Attribute(eAttrMaximum, 100);
    limit->SetInt32Attribute(eAttrDefault, 70);
    limit->SetInt32Attribute(eAttrValue, 80);
    const std::string path = Put("range.xml", std::string("<Branch name=\"root\">") + c.element + "</Branch>");
    CParameterNode* result = nullptr;
    ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
    EXPECT_EQ(limit->GetInt32Attribute(eAttrValue), c.value);
    // The file's maximum and default attributes never replace the ones the running node holds.
    EXPECT_EQ(limit->GetInt32Attribute(eAttrMaximum), 100);
    EXPECT_EQ(limit->GetInt32Attribute(eAttrDefault), 70);
    delete tree_;
    tree_ = nullptr;
  }
  // A Float64 node of a new tree is checked against the range its file gives.
  const std::string path = Put(
      "new.xml",
      "<Branch name=\"root\"><Float64 name=\"f\" value=\"2.5\" minimum=\"0\" maximum=\"1\" default=\"0.5\"/></Branch>");
  // A new tree has no running range, so the file's 0 to 1 applies and 2.5 takes the file's default
  // 0.5.
  const std::string mark = MarkLog();
  CParameterNode* result = nullptr;
  ASSERT_EQ(LoadTreeFromXml(path, &result, nullptr), 0);
  std::unique_ptr<CParameterNode> owner(result);
  EXPECT_EQ(result->FirstChild()->GetFloat64Attribute(eAttrValue), 0.5);
  EXPECT_NE(LogAfter(mark).find("LoadTreeFromXml: f value 2.5 refused (0 to 1), default 0.5 taken"), std::string::npos);
}

// A value of a bound String node is what the instrument kept: it loads as it is, whatever its length
// against the longest a host may set. A default longer than that is not loaded (a set of DEFault would
// write it), with a log line; the quotes around a text are not counted. A node without a rule takes any
// text.
TEST_F(Xml, BoundValuesLoadWhateverTheirLengthAndDefaultsKeepTheLimit) {
  // 253 characters is the longest default accepted; 254 is one over.
  const std::string at_limit(253, 'a');
  const std::string over(254, 'a');
  // Written with its quotes as references this default is 255 characters, but the enclosing pair
  // is not counted, which leaves 253.
  const std::string quoted = "&quot;" + at_limit + "&quot;";
  struct Case {
    std::string attributes;  // of the domain element
    std::string value;       // after the load
    std::string fallback;    // the default after the load
    bool refused;            // a default was refused
  };
  // Values of 253, 254 and 5000 characters all load as given. A 254-character default is refused
  // with its log line and "local" stays. A quoted 253 is accepted, while a single-quoted default
  // holding 254 characters between literal quotes is refused.
  const Case cases[] = {
      {"value=\"" + at_limit + "\"", at_limit, "local", false},
      {"value=\"" + over + "\"", over, "local", false},
      {"value=\"" + std::string(5000, 'a') + "\"", std::string(5000, 'a'), "local", false},
      {"value=\"" + over + "\" default=\"home\"", over, "home", false},
      {"value=\"ok\" default=\"" + over + "\"", "ok", "local", true},
      {"value=\"ok\" default=\"" + quoted + "\"", "ok", "\"" + at_limit + "\"", false},
      {"value=\"ok\" default='\"" + over + "\"'", "ok", "local", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes.substr(0, 40));
    tree_ = new CParameterNode("root", eNodeType::Branch);
    auto* ethernet = Make(Make(tree_, "comm_parms", eNodeType::Branch), "ethernet", eNodeType::Branch);
    auto* domain = Make(ethernet, "domain", eNodeType::String);
    domain->SetStringAttribute(eAttrValue, "lab");
    domain->SetStringAttribute(eAttrDefault, "local");
    // other has no length rule; its 1000-character value is checked on every row.
    auto* other = Make(ethernet, "other", eNodeType::String);
    const std::string path = Put("texts.xml",
                                 "<Branch name=\"root\"><Branch name=\"comm_parms\"><Branch name=\"ethernet\">"
                                 "<String name=\"domain\" " +
                                     c.attributes + "/><String name=\"other\" value=\"" + std::string(1000, 'o') +
                                     "\"/></Branch></Branch></Branch>");
    const std::string mark = MarkLog();
    CParameterNode* result = nullptr;
    ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
    EXPECT_EQ(domain->GetStringAttribute(eAttrValue), c.value);
    EXPECT_EQ(domain->GetStringAttribute(eAttrDefault), c.fallback);
    EXPECT_EQ(other->GetStringAttribute(eAttrValue).size(), 1000u);
    EXPECT_EQ(LogAfter(mark).find("LoadTreeFromXml: domain default of 254 characters refused (at most 253)") !=
                  std::string::npos,
              c.refused)
        << LogAfter(mark);
    // No row logs anything about the domain value, however long it is.
    EXPECT_EQ(LogAfter(mark).find("LoadTreeFromXml: domain value"), std::string::npos) << LogAfter(mark);
    delete tree_;
    tree_ = nullptr;
  }
}

// Values beyond what a host may set stay as loaded while the tree that holds them leaves the room the
// hosts' texts take in a saved file (kHostTextRoom). A value that would take that room gives way to its
// default with a log line, the longest first, so that the tree saves as a file the reader takes again,
// also once a host has set every text to its longest. The size counted is the written one: a file may
// bring quotes in single-quoted values, each written back as a six-byte reference.
TEST_F(Xml, LoadedValuesBeyondTheLimitsLeaveTheHostsRoomInASavedTree) {
  struct Case {
    const char* label;
    std::string domain;  // the domain element's value attribute, quotes and all
    std::string hosts;   // the Modbus host list's
    bool domain_kept;    // else the domain takes its default
  };
  // fits leaves 16384 bytes clear of the reserved room, while takes alone reaches into it once the
  // rest of the file is added.
  const std::size_t fits = kMaxXmlFileSize - kHostTextRoom - 16384;  // leaves the room free
  const std::size_t takes = kMaxXmlFileSize - kHostTextRoom;         // takes some of it
  // In the third row, with a limit of 524288 bytes, 87382 quotes make a file of about 88 kB.
  // Written back as &quot; they come to 524292 bytes, over the limit, so the domain must give way.
  const Case cases[] = {
      {"both fit", "\"" + std::string(fits, 'd') + "\"", "\"" + std::string(5000, 'h') + "\"", true},
      {"the domain takes the room", "\"" + std::string(takes, 'd') + "\"", "\"" + std::string(5000, 'h') + "\"", false},
      // A file of 88 kB whose domain is written as more than the reader takes.
      {"quotes written six times as long", "'" + std::string(kMaxXmlFileSize / 6 + 1, '"') + "'", "\"\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tree_ = new CParameterNode("root", eNodeType::Branch);
    auto* comm = Make(tree_, "comm_parms", eNodeType::Branch);
    auto* ethernet = Make(comm, "ethernet", eNodeType::Branch);
    auto* domain = Make(ethernet, "domain", eNodeType::String);
    domain->SetStringAttribute(eAttrDefault, "local");
    auto* id = Make(ethernet, "id", eNodeType::String);
    auto* hosts = Make(Make(comm, "modbus", eNodeType::Branch), "auth_list", eNodeType::String);
    const std::string path = Put("room.xml",
                                 "<Branch name=\"root\"><Branch name=\"comm_parms\"><Branch name=\"ethernet\">"
                                 "<String name=\"domain\" value=" +
                                     c.domain +
                                     " default=\"local\"/><String name=\"id\" value=\"\"/></Branch>"
                                     "<Branch name=\"modbus\"><String name=\"auth_list\" value=" +
                                     c.hosts + "/></Branch></Branch></Branch>");
    const std::string mark = MarkLog();
    CParameterNode* result = nullptr;
    ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
    // The expected host list is the attribute text without its enclosing quote characters.
    const std::string loaded_hosts = c.hosts.substr(1, c.hosts.size() - 2);
    EXPECT_EQ(hosts->GetStringAttribute(eAttrValue), loaded_hosts) << "only what takes the room gives way";
    if (c.domain_kept) {
      EXPECT_EQ(domain->GetStringAttribute(eAttrValue), c.domain.substr(1, c.domain.size() - 2));
      EXPECT_EQ(LogAfter(mark).find("not kept"), std::string::npos) << LogAfter(mark);
    } else {
      EXPECT_EQ(domain->GetStringAttribute(eAttrValue), "local");
      // The count logged is the characters loaded, without the two quote characters of the
      // attribute syntax.
      EXPECT_NE(LogAfter(mark).find("LoadTreeFromXml: domain value of " + std::to_string(c.domain.size() - 2) +
                                    " characters not kept"),
                std::string::npos)
          << LogAfter(mark).substr(0, 400);
    }

    // Every text at the longest a host may set, in the characters written longest: the tree saves,
    // and loads back as it was.
    for (CParameterNode* node : {id, hosts}) {
      const std::string name = node->Name();
      // 65 and 1025 quote characters, each written as six bytes. Without the outer pair, which the
      // length rule does not count, they are 63 and 1023.
      node->SetStringAttribute(eAttrValue, std::string((name == "id" ? 63 : 1023) + 2, '"'));
    }
    const std::string before = Dump(tree_);
    ASSERT_EQ(SaveTreeToXml("/yaffs/settings/saved.xml", tree_), 0);
    CParameterNode* again = nullptr;
    ASSERT_EQ(LoadTreeFromXml("/yaffs/settings/saved.xml", &again, nullptr), 0);
    std::unique_ptr<CParameterNode> owner(again);
    // The saved file must load and give back the same tree, which shows the room kept free was
    // enough.
    EXPECT_EQ(Dump(again), before);
    delete tree_;
    tree_ = nullptr;
  }
}

// A value beyond its limit in a node that the same load then purges (named with path syntax below a
// Branch the file does not keep) is gone with its node: the room is made from the tree that is left,
// the host list giving way, and nothing reads the purged node.
TEST_F(Xml, AValueBeyondItsLimitInANodeTheLoadPurgesIsGoneWithIt) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* comm = Make(tree_, "comm_parms", eNodeType::Branch);
  Make(Make(comm, "ethernet", eNodeType::Branch), "domain", eNodeType::String);
  auto* hosts = Make(Make(comm, "modbus", eNodeType::Branch), "auth_list", eNodeType::String);
  hosts->SetStringAttribute(eAttrDefault, "");
  // domain is reached as "ethernet/domain", so the file never names the ethernet Branch, and the
  // load purges it with domain inside.
  const std::string path =
      Put("purged.xml",
          "<Branch name=\"root\"><Branch name=\"comm_parms\">"
          "<String name=\"ethernet/domain\" value=\"" +
              std::string(300, 'd') + "\"/><Branch name=\"modbus\"><String name=\"auth_list\" value=\"" +
              std::string(kMaxXmlFileSize - kHostTextRoom, 'h') + "\"/></Branch></Branch></Branch>");
  const std::string mark = MarkLog();
  CParameterNode* result = nullptr;
  // The 300-character domain would have counted toward the room. Since it is purged, only the host
  // list is over, and it gives way to its empty default.
  EXPECT_EQ(LoadTreeFromXml(path, &result, tree_), ePurgedNodeWithChildren);
  CParameterNode* domain = nullptr;
  EXPECT_NE(tree_->FindNode("comm_parms/ethernet/domain", &domain), 0);
  EXPECT_EQ(hosts->GetStringAttribute(eAttrValue), "");
  EXPECT_NE(LogAfter(mark).find("LoadTreeFromXml: auth_list value of"), std::string::npos) << LogAfter(mark);
  EXPECT_EQ(LogAfter(mark).find("LoadTreeFromXml: domain value"), std::string::npos) << LogAfter(mark);
}

TEST_F(Xml, ElementsOfAnotherTypeThanTheExistingNodeAreIgnoredAndTheNodeKept) {
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* x = Make(tree_, "x", eNodeType::Int32);
  x->SetInt32Attribute(eAttrValue, 5);
  CParameterNode* leaf_child = nullptr;
  // Making y/z as an Int32 makes y an Int32 too, so the Branch element named y meets a leaf.
  ASSERT_EQ(tree_->FindOrCreateNode("y/z", eNodeType::Int32, &leaf_child), 0);
  const std::string path = Put("types.xml",
                               "<Branch name=\"root\">"
                               "<String name=\"x\" value=\"hello\"/>"
                               "<Branch name=\"y\"><Int32 name=\"new\" value=\"1\"/></Branch>"
                               "<Mystery name=\"m\" value=\"1\"/>"
                               "<Int32 name=\"after\" value=\"2\"/>"
                               "</Branch>");
  CParameterNode* result = nullptr;
  ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
  // x keeps 5, y and z stay as they were, "new" is never made and the unknown Mystery element is
  // skipped. "after" still loads, so the file goes on past each ignored element, and none of these
  // nodes is purged.
  EXPECT_EQ(Dump(tree_),
            "0 [root]\n"
            " 4 [x] 5 0 0 0\n"
            " 4 [y] 0 0 0 0\n"
            "  4 [z] 0 0 0 0\n"
            " 4 [after] 2 0 0 0\n");
  std::unique_ptr<char[]> log(g_Logger.CopyBuffer());
  EXPECT_NE(std::string(log.get()).find("LoadTreeFromXml: String element \"x\" ignored: the node's type is Int32\n"),
            std::string::npos);
}

TEST_F(Xml, ATopElementOfAnotherNameBuildsANewTreeAndLeavesTheGivenOne) {
  tree_ = Sample();
  const std::string before = Dump(tree_);
  const std::string path = Put("other.xml", "<Branch name=\"other\"><Int32 name=\"i\" value=\"1\"/></Branch>");
  // result starts as tree_ and must be replaced by the new tree, which the test then owns.
  CParameterNode* result = tree_;
  ASSERT_EQ(LoadTreeFromXml(path, &result, tree_), 0);
  std::unique_ptr<CParameterNode> owner(result);
  EXPECT_NE(result, tree_);
  EXPECT_EQ(Dump(result), "0 [other]\n 4 [i] 1 0 0 0\n");
  EXPECT_EQ(Dump(tree_), before);
}

TEST_F(Xml, RefusedAndHostileFilesLeaveTheTreeAsItWas) {
  std::string deep_ok = "<Branch name=\"root\">";
  std::string deep_bad = deep_ok;
  // deep_ok has the root plus kMaxXmlDepth - 1 nested Branches, exactly kMaxXmlDepth levels;
  // deep_bad has one more.
  for (int i = 1; i < kMaxXmlDepth; ++i) deep_ok += "<Branch name=\"d\">";
  for (int i = 1; i < kMaxXmlDepth; ++i) deep_ok += "</Branch>";
  deep_ok += "</Branch>";
  for (int i = 1; i <= kMaxXmlDepth; ++i) deep_bad += "<Branch name=\"d\">";
  for (int i = 1; i <= kMaxXmlDepth; ++i) deep_bad += "</Branch>";
  deep_bad += "</Branch>";
  std::string late_failure = "<Branch name=\"root\"><Branch name=\"system\">";
  // 200 accepted elements change count before an unterminated tag spoils the file. The checks
  // below require that none of those changes remains and that no notice was sent.
  for (int i = 0; i < 200; ++i) late_failure += "<Int32 name=\"count\" value=\"" + std::to_string(i) + "\"/>\n";
  late_failure += "<Int32 name=\"count\" value=\"1\"</Branch></Branch>";

  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"ends inside an element", "<Branch name=\"root\"><Branch name=\"system\"><Int32 name=\"count\" val"},
      {"missing end", "<Branch name=\"root\"><Branch name=\"system\"></Branch>"},
      {"fails late, after many changes", late_failure},
      {"element without attributes", "<Branch name=\"root\"><Branch name=\"system\"><Int32/></Branch></Branch>"},
      {"top element without attributes", "<Branch></Branch>"},
      {"top element not a Branch", "<Int32 name=\"root\" value=\"1\"/>"},
      {"two top elements", "<Branch name=\"root\"></Branch><Branch name=\"root\"></Branch>"},
      {"DOCTYPE",
       "<!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<Branch name=\"root\"><String name=\"s\" value=\"&b;\"/></Branch>"},
      {"undeclared entity", "<Branch name=\"root\"><String name=\"s\" value=\"&nope;\"/></Branch>"},
      {"nested deeper than the limit", deep_bad},
      {"broken UTF-8", "<Branch name=\"root\"><String name=\"s\" value=\"\xFF\"/></Branch>"},
      {"NUL byte", std::string("<Branch name=\"root\">\0</Branch>", 22)},
      {"binary", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
  };
  tree_ = Sample();
  CParameterNode* count = nullptr;
  ASSERT_EQ(tree_->FindNode("system/count", &count), 0);
  // count is subscribed so that any change a refused file made to it would show up as a notice.
  count->Subscribe(&Record, &notices);
  const std::string before = Dump(tree_);
  for (const auto& c : cases) {
    const std::string path = Put("bad.xml", c.text);
    // CheckXmlFile gives 0 for the three files that are well-formed XML but not a tree that loads,
    // and 10 for the rest, while LoadTreeFromXml refuses every case with 10.
    EXPECT_EQ(CheckXmlFile(path), c.what == std::string("element without attributes") ||
                                          c.what == std::string("top element without attributes") ||
                                          c.what == std::string("top element not a Branch")
                                      ? 0
                                      : 10)
        << c.what;
    CParameterNode* result = nullptr;
    EXPECT_EQ(LoadTreeFromXml(path, &result, tree_), 10) << c.what;
    // When merging, a refused load leaves the caller's pointer at the tree it still has.
    EXPECT_EQ(result, tree_) << c.what;
    EXPECT_EQ(Dump(tree_), before) << c.what;
    EXPECT_TRUE(notices.empty()) << c.what;

    // A nonnull marker shows that a refused new-tree load sets result to nullptr instead of
    // leaving it alone.
    result = reinterpret_cast<CParameterNode*>(0x1);
    EXPECT_EQ(LoadTreeFromXml(path, &result, nullptr), 10) << c.what;
    EXPECT_EQ(result, nullptr) << c.what;
  }

  const std::string ok = Put("deep.xml", deep_ok);
  CParameterNode* result = nullptr;
  EXPECT_EQ(CheckXmlFile(ok), 0);
  ASSERT_EQ(LoadTreeFromXml(ok, &result, nullptr), 0) << "exactly the limit loads";
  delete result;
}

TEST_F(Xml, AFileThatCannotBeOpenedChangesNothing) {
  tree_ = Sample();
  const std::string before = Dump(tree_);
  CParameterNode* result = nullptr;
  // A merge from a file that does not exist gives 9 and keeps both the tree and the caller's
  // pointer.
  EXPECT_EQ(LoadTreeFromXml("/yaffs/settings/missing.xml", &result, tree_), 9);
  EXPECT_EQ(result, tree_) << "the caller's pointer to the tree it still has is kept";
  EXPECT_EQ(Dump(tree_), before);
  EXPECT_EQ(LoadTreeFromXml("/yaffs/settings/missing.xml", &result, nullptr), 9);
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(CheckXmlFile("/yaffs/settings/missing.xml"), 9);
  // A path on no mounted file system gives 9 as well.
  EXPECT_EQ(LoadTreeFromXml("/elsewhere/x.xml", &result, nullptr), 9);
}

// Names with path syntax reach nodes deeper than the element nesting shows. A load must still never
// build a tree deeper than a file may be, or that tree could never be saved again.
TEST_F(Xml, PathNamesNeverMakeTheTreeDeeperThanAFileMayBe) {
  // Levels below the top element, all named "d", as an element chain and as a path.
  const auto chain = [](int levels, const std::string& inner) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<Branch name=\"d\">";
    text += inner;
    for (int i = 0; i < levels; ++i) text += "</Branch>";
    return text;
  };
  // deepest has kMaxXmlDepth - 1 components and names the bottom Branch of the chain, the deepest
  // level allowed when the root counts as one.
  std::string deepest = "d";
  for (int i = 2; i < kMaxXmlDepth; ++i) deepest += "/d";  // the node at the deepest allowed level
  // Both cases close the chain first, then reopen its bottom through the path name and try to add
  // a Branch or a leaf one level further down.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"a Branch below the deepest level",
       "<Branch name=\"root\">" + chain(kMaxXmlDepth - 1, "") + "<Branch name=\"" + deepest +
           "\"><Branch name=\"below\"><Int32 name=\"leaf\" value=\"1\"/></Branch></Branch></Branch>"},
      {"a leaf below the deepest level", "<Branch name=\"root\">" + chain(kMaxXmlDepth - 1, "") + "<Branch name=\"" +
                                             deepest + "\"><Int32 name=\"leaf\" value=\"1\"/></Branch></Branch>"},
  };
  for (const auto& c : cases) {
    const std::string path = Put("deep-path.xml", c.text);
    CParameterNode* result = nullptr;
    // The load still returns 0: elements that would go too deep are dropped, and the file is not
    // refused.
    ASSERT_EQ(LoadTreeFromXml(path, &result, nullptr), 0) << c.what;
    std::unique_ptr<CParameterNode> owner(result);
    CParameterNode* bottom = nullptr;
    ASSERT_EQ(result->FindNode(deepest, &bottom), 0) << c.what << ": the allowed levels load";
    EXPECT_EQ(bottom->FirstChild(), nullptr) << c.what << ": nothing is made below them";
    // The loaded tree must also save, which a node made past the limit would stop.
    EXPECT_EQ(SaveTreeToXml("/yaffs/settings/deep-saved.xml", result), 0) << c.what;
  }

  // A branch file merged below the top of the tree counts the levels above it too.
  tree_ = new CParameterNode("root", eNodeType::Branch);
  auto* group = Make(tree_, "group", eNodeType::Branch);
  // group sits one level below root, so the last of the file's kMaxXmlDepth - 1 nested levels
  // under its top element would pass the limit. CheckXmlFile still accepts the file on its own.
  const std::string path = Put("deep-group.xml", "<Branch name=\"group\">" + chain(kMaxXmlDepth - 1, "") + "</Branch>");
  CParameterNode* result = nullptr;
  ASSERT_EQ(CheckXmlFile(path), 0);
  ASSERT_EQ(LoadTreeFromXml(path, &result, group), 0);
  EXPECT_EQ(result, group);
  EXPECT_EQ(SaveTreeToXml("/yaffs/settings/deep-whole.xml", tree_), 0) << "the whole tree still saves";
  std::unique_ptr<char[]> log(g_Logger.CopyBuffer());
  // The log line names 64 levels, the limit that the whole tree, root included, is measured
  // against.
  EXPECT_NE(std::string(log.get()).find("LoadTreeFromXml: Branch element \"d\" ignored: deeper than 64 levels\n"),
            std::string::npos);
}

// Every element is looked up among its siblings one by one, so a huge file would hold the loading
// thread for minutes and its recorded elements would take many times its size in memory.
TEST_F(Xml, FilesLargerThanTheLimitAreRefusedAndNeverWritten) {
  const std::string body = "<Branch name=\"root\"><Int32 name=\"i\" value=\"1\"/></Branch>";
  // padded gives a file of exactly size bytes: the body, then spaces, then a final newline.
  const auto padded = [&](std::size_t size) { return body + std::string(size - body.size() - 1, ' ') + "\n"; };
  tree_ = Sample();
  const std::string before = Dump(tree_);

  const std::string at_limit = Put("limit.xml", padded(kMaxXmlFileSize));
  EXPECT_EQ(CheckXmlFile(at_limit), 0);
  CParameterNode* result = nullptr;
  ASSERT_EQ(LoadTreeFromXml(at_limit, &result, nullptr), 0) << "a file of exactly the limit loads";
  delete result;

  const std::string over = Put("over.xml", padded(kMaxXmlFileSize + 1));
  EXPECT_EQ(CheckXmlFile(over), 10);
  result = nullptr;
  EXPECT_EQ(LoadTreeFromXml(over, &result, tree_), 10);
  EXPECT_EQ(result, tree_);
  EXPECT_EQ(Dump(tree_), before);
  std::unique_ptr<char[]> log(g_Logger.CopyBuffer());
  EXPECT_NE(std::string(log.get()).find("LoadTreeFromXml: /yaffs/settings/over.xml refused: larger than 524288 bytes"),
            std::string::npos);

  // A tree whose file would be too large to load again is not saved; the previous file stays.
  const std::string path = "/yaffs/settings/big.xml";
  ASSERT_EQ(SaveTreeToXml(path, tree_), 0);
  const std::string previous = Read(path);
  // A string of kMaxXmlFileSize characters alone makes the file too large. The save gives 11, the
  // old file stays and no temporary file is left.
  Make(tree_, "huge", eNodeType::String)->SetStringAttribute(eAttrValue, std::string(kMaxXmlFileSize, 'x'));
  EXPECT_EQ(SaveTreeToXml(path, tree_), 11);
  EXPECT_EQ(Read(path), previous);
  EXPECT_FALSE(fs::exists(Host(TemporaryFileName(path, 0))));
}

TEST_F(Xml, FilesOfWholeChunksLoad) {
  // Sizes that are whole multiples of 1024 bytes, padded so that each file ends exactly on that
  // boundary.
  for (std::size_t size : {1024u, 2048u, 3072u}) {
    std::string text = "<Branch name=\"root\"><Int32 name=\"i\" value=\"1\"/></Branch>";
    text += std::string(size - text.size() - 1, ' ') + "\n";
    ASSERT_EQ(text.size(), size);
    CParameterNode* result = nullptr;
    const std::string path = Put("chunks.xml", text);
    EXPECT_EQ(CheckXmlFile(path), 0) << size;
    ASSERT_EQ(LoadTreeFromXml(path, &result, nullptr), 0) << size;
    EXPECT_EQ(Dump(result), "0 [root]\n 4 [i] 1 0 0 0\n");
    delete result;
  }
}

TEST_F(Xml, AFailedSaveKeepsThePreviousFile) {
  tree_ = Sample();
  const std::string path = "/yaffs/settings/keep.xml";
  ASSERT_EQ(SaveTreeToXml(path, tree_), 0);
  const std::string previous = Read(path);

  // A node of no known type: nothing is written, the temporary file is removed.
  auto* bad = new CParameterNode("bad", static_cast<eNodeType>(9));
  ASSERT_EQ(tree_->AddChildNode(bad), 0);
  EXPECT_EQ(SaveTreeToXml(path, tree_), 47);
  EXPECT_EQ(Read(path), previous);
  EXPECT_FALSE(fs::exists(Host(TemporaryFileName(path, 0))));
  delete bad;

  // The temporary file cannot be made.
  fs::create_directory(Host(TemporaryFileName(path, 0)));
  EXPECT_EQ(SaveTreeToXml(path, tree_), 9);
  EXPECT_EQ(Read(path), previous);
  // Removed so that the saves below are not blocked by it.
  fs::remove(Host(TemporaryFileName(path, 0)));

  // Read-only and unmounted file systems.
  EXPECT_EQ(SaveTreeToXml("/romfs/factory.xml", tree_), 9);
  EXPECT_EQ(SaveTreeToXml("/nowhere/x.xml", tree_), 9);
  EXPECT_EQ(SaveTreeToXml(path, nullptr), 47);
  EXPECT_EQ(Read(path), previous);
}

TEST_F(Xml, WriteBranchXmlReportsAFailedWrite) {
  tree_ = Sample();
  // /dev/full fails every write. With no buffer, the failure shows at the function's own writes
  // instead of waiting for fclose.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  std::setvbuf(full, nullptr, _IONBF, 0);
  EXPECT_EQ(WriteBranchXml(tree_, full), 11);
  std::fclose(full);
}

TEST_F(Xml, ASubscriberThrowingDuringALoadDeletesNothing) {
  tree_ = Sample();
  CParameterNode* count = nullptr;
  ASSERT_EQ(tree_->FindNode("system/count", &count), 0);
  // The subscriber throws an eError value as an exception; the load hands that value, 49 here,
  // back as its result.
  count->Subscribe([](CParameterNode*, int, void*) { throw static_cast<eError>(49); }, nullptr);
  const std::string path = Put("throw.xml",
                               "<Branch name=\"root\"><Branch name=\"system\">"
                               "<Int32 name=\"count\" value=\"1\"/><Int32 name=\"later\" value=\"1\"/>"
                               "</Branch></Branch>");
  CParameterNode* result = nullptr;
  EXPECT_EQ(LoadTreeFromXml(path, &result, tree_), 49);
  EXPECT_EQ(result, tree_);
  EXPECT_EQ(count->GetInt32Attribute(eAttrValue), 1) << "the change made before the throw stays";
  const std::string after = Dump(tree_);
  EXPECT_EQ(after.find("unkept"), std::string::npos) << "keep flags restored";
  EXPECT_NE(after.find("[comm_parms]"), std::string::npos) << "nothing purged";
  // The tree lock is released even though the load was left by an exception.
  EXPECT_EQ(g_ParameterTreeLock.Count(), 0u);
}

// Bounded stress: merges and saves while other threads read and write the same nodes.
TEST_F(Xml, LoadsAndSavesRaceCleanlyWithTreeUsers) {
  tree_ = Sample();
  ASSERT_EQ(SaveTreeToXml("/yaffs/settings/race.xml", tree_), 0);
  CParameterNode* count = nullptr;
  ASSERT_EQ(tree_->FindNode("system/count", &count), 0);
  std::atomic<bool> failed{false};
  // Three threads share tree_: merges from the same saved file, saves to a second file, and direct
  // sets and lookups. Any nonzero result, or a merge that returns another tree, sets failed.
  std::thread loader([&] {
    for (int i = 0; i < 30; ++i) {
      CParameterNode* result = nullptr;
      if (LoadTreeFromXml("/yaffs/settings/race.xml", &result, tree_) != 0 || result != tree_) failed = true;
    }
  });
  std::thread saver([&] {
    for (int i = 0; i < 30; ++i) {
      if (SaveTreeToXml("/yaffs/settings/race-copy.xml", tree_) != 0) failed = true;
    }
  });
  std::thread user([&] {
    for (int i = 0; i < 3000; ++i) {
      // count's default is set here while the merges may be setting it from the file at the same
      // time.
      count->SetInt32Attribute(eAttrDefault, i);
      CParameterNode* found = nullptr;
      // ppm_ref must be found on every pass, even while merges are running.
      if (tree_->FindNode("comm_parms/ppm_ref", &found) != 0) failed = true;
      (void)found->GetFloat64Attribute(eAttrValue);
    }
  });
  loader.join();
  saver.join();
  user.join();
  EXPECT_FALSE(failed.load());
  // The copy written last must still be a file the checker accepts.
  EXPECT_EQ(CheckXmlFile("/yaffs/settings/race-copy.xml"), 0);
}

}  // namespace
}  // namespace Torvex
