// The bound node pointers, by their properties: every bound path is in the factory settings file with
// the node type the firmware expects of it; binding sets every pointer to the node at its path, each
// to a different node; a path missing from the tree stops the binding and leaves its pointer null.
// The texts the address settings take, kind by kind.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "core/eError.h"
#include "platform/io.h"
#include "support/board_root.h"
#include "support/case_name.h"
#include "tree/BoundParameterNodes.h"
#include "tree/CParameterNode.h"
#include "tree/ParameterTreeXml.h"

namespace Torvex {
namespace {

namespace fs = std::filesystem;

class BoundParameterNodesTest : public ::testing::Test {
 protected:
  void SetUp() override { UnbindParameterNodes(); }

  void TearDown() override {
    UnbindParameterNodes();
    delete root_;
    if (!board_.empty()) torvex_test::RemoveBoardRoot(board_);
  }

  // The factory settings file as the firmware reads it: /romfs/factory.xml of the built image.
  void LoadFactoryFile() {
    board_ = torvex_test::MakeBoardRoot("bound");
    fs::copy(TORVEX_ROMFS_DIR, board_ / "romfs", fs::copy_options::recursive);
    ASSERT_EQ(platform::mount("", "/romfs", "romfs"), 0);
    ASSERT_EQ(LoadTreeFromXml("/romfs/factory.xml", &root_, nullptr), 0);
    ASSERT_NE(root_, nullptr);
  }

  // A tree with a node of the expected type at every bound path but the one of row `skipped` (the
  // folders on the way are branches).
  void BuildTreeWithout(std::size_t skipped) {
    root_ = new CParameterNode("root", eNodeType::Branch);
    for (std::size_t i = 0; i < kBoundParameterNodeCount; ++i) {
      if (i == skipped) continue;
      const std::string path = kBoundParameterNodes[i].path;
      CParameterNode* parent = root_;
      std::size_t begin = 0;
      for (;;) {
        const std::size_t slash = path.find('/', begin);
        const bool last = slash == std::string::npos;
        CParameterNode* node = nullptr;
        if (root_->FindNode(path.substr(0, slash), &node) != 0) {
          node = new CParameterNode(path.substr(begin, slash - begin),
                                    last ? kBoundParameterNodes[i].type : eNodeType::Branch);
          ASSERT_EQ(parent->AddChildNode(node), 0) << path;
        }
        if (last) break;
        parent = node;
        begin = slash + 1;
      }
    }
  }

  fs::path board_;
  CParameterNode* root_ = nullptr;
};

TEST_F(BoundParameterNodesTest, FactoryFileHoldsEveryBoundPathWithTheExpectedType) {
  LoadFactoryFile();
  for (const BoundParameterNode& bound : kBoundParameterNodes) {
    CParameterNode* node = nullptr;
    ASSERT_EQ(root_->FindNode(bound.path, &node), 0) << bound.path;
    EXPECT_EQ(node->Type(), bound.type) << bound.path;
  }
}

TEST_F(BoundParameterNodesTest, BindingSetsEveryPointerToItsOwnNode) {
  LoadFactoryFile();
  for (const BoundParameterNode& bound : kBoundParameterNodes) EXPECT_EQ(*bound.node, nullptr) << bound.path;

  ASSERT_EQ(BindParameterNodes(root_), 0);
  std::set<CParameterNode**> pointers;
  std::set<CParameterNode*> nodes;
  for (const BoundParameterNode& bound : kBoundParameterNodes) {
    CParameterNode* expected = nullptr;
    ASSERT_EQ(root_->FindNode(bound.path, &expected), 0) << bound.path;
    EXPECT_EQ(*bound.node, expected) << bound.path;
    pointers.insert(bound.node);
    nodes.insert(*bound.node);
  }
  EXPECT_EQ(pointers.size(), kBoundParameterNodeCount);
  EXPECT_EQ(nodes.size(), kBoundParameterNodeCount);
  EXPECT_EQ(g_node_none, nullptr);
  // The names reach the same pointers as the table.
  EXPECT_EQ(*kBoundParameterNodes[kBoundNode_units_parms_ppm_ref].node, g_node_units_parms_ppm_ref);
  EXPECT_EQ(g_node_units_parms_ppm_ref->Type(), eNodeType::Float64);

  UnbindParameterNodes();
  for (const BoundParameterNode& bound : kBoundParameterNodes) EXPECT_EQ(*bound.node, nullptr) << bound.path;
}

// A missing path: the binding fails with "no such node", the rows before it are bound, its own
// pointer and those after it stay null.
TEST_F(BoundParameterNodesTest, MissingPathStopsTheBindingAndLeavesItsPointerNull) {
  const std::size_t cases[] = {kBoundNode_system_manufacturer, kBoundNode_current_probe_object, kBoundNode_peripherals,
                               kBoundNode_units_parms_ppm_ref};
  for (const std::size_t missing : cases) {
    SCOPED_TRACE(kBoundParameterNodes[missing].path);
    BuildTreeWithout(missing);
    EXPECT_EQ(BindParameterNodes(root_), eNoSuchNode);
    for (std::size_t i = 0; i < kBoundParameterNodeCount; ++i) {
      if (i < missing) {
        EXPECT_NE(*kBoundParameterNodes[i].node, nullptr) << kBoundParameterNodes[i].path;
      } else {
        EXPECT_EQ(*kBoundParameterNodes[i].node, nullptr) << kBoundParameterNodes[i].path;
      }
    }
    UnbindParameterNodes();
    delete root_;
    root_ = nullptr;
  }
}

TEST_F(BoundParameterNodesTest, NoTreeBindsNothing) {
  EXPECT_EQ(BindParameterNodes(nullptr), eNoSuchNode);
  for (const BoundParameterNode& bound : kBoundParameterNodes) EXPECT_EQ(*bound.node, nullptr) << bound.path;
}

// A limit counts a text without one pair of quotes around it (the text commands store the quotes a
// host typed), so a name is taken quoted and bare alike; any other quote counts. The Modbus host list
// takes 64 dotted addresses with the commas between them.
TEST(BoundTextRules, TheLimitsCountTextsWithoutTheQuotesAroundThem) {
  std::string hosts;
  for (int i = 0; i < 64; ++i) hosts += (i == 0 ? "" : ",") + std::string("192.168.100.") + std::to_string(100 + i);
  ASSERT_EQ(hosts.size(), 1023u);
  const std::string name(63, 'n');
  struct Case {
    const char* path;
    std::string text;
    eTextCheck check;
  };
  const Case cases[] = {
      {"comm_parms/ethernet/id", name, eTextCheck::Fits},
      {"comm_parms/ethernet/id", "\"" + name + "\"", eTextCheck::Fits},
      {"comm_parms/ethernet/id", "'" + name + "'", eTextCheck::Fits},
      {"comm_parms/ethernet/id", name + "n", eTextCheck::TooLong},
      {"comm_parms/ethernet/id", "\"" + name + "n\"", eTextCheck::TooLong},
      {"comm_parms/ethernet/id", "\"" + name + "'", eTextCheck::TooLong},   // not a pair
      {"comm_parms/ethernet/id", "''" + name + "''", eTextCheck::TooLong},  // one pair only
      {"comm_parms/ethernet/id", "\"" + name, eTextCheck::TooLong},         // a lone quote counts
      {"comm_parms/modbus/auth_list", "\"" + hosts + "\"", eTextCheck::Fits},
      {"comm_parms/modbus/auth_list", "'" + hosts + "'", eTextCheck::Fits},
      {"comm_parms/modbus/auth_list", "\"" + hosts + ",1\"", eTextCheck::TooLong},
      {"units_parms/selected", "\"" + std::string(kDefaultTextLimit, 'u') + "\"", eTextCheck::Fits},
      {"units_parms/selected", std::string(kDefaultTextLimit + 1, 'u'), eTextCheck::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.text.substr(0, 12) + " (" + std::to_string(c.text.size()) + ")");
    const std::optional<BoundTextRule> rule = BoundTextRuleOfPath(c.path);
    ASSERT_TRUE(rule.has_value());
    EXPECT_EQ(CheckBoundText(*rule, c.text), c.check);
  }
}

// The whole tree at every limit: the factory tree with the value and the default of every bound String
// node at the longest a host may set, in quotes and in the character written longest ("&quot;"),
// saves as a file the reader takes and loads back as it was. The size is printed.
TEST_F(BoundParameterNodesTest, TheTreeWithEveryTextAtItsLimitSavesAndLoadsBack) {
  LoadFactoryFile();
  ASSERT_EQ(platform::mount("", "/yaffs", "yaffs"), 0);
  std::string factory;
  ASSERT_EQ(TreeToXmlText(root_, factory), 0);
  std::size_t texts = 0;
  for (const BoundParameterNode& bound : kBoundParameterNodes) {
    if (bound.type != eNodeType::String) continue;
    const std::optional<BoundTextRule> rule = BoundTextRuleOfPath(bound.path);
    ASSERT_TRUE(rule.has_value()) << bound.path;
    CParameterNode* node = nullptr;
    ASSERT_EQ(root_->FindNode(bound.path, &node), 0) << bound.path;
    const std::string longest(rule->limit + 2, '"');
    ASSERT_EQ(BoundTextLength(longest), rule->limit);
    node->SetStringAttribute(eAttrValue, longest);
    node->SetStringAttribute(eAttrDefault, longest);
    ++texts;
  }
  const std::string path = "/yaffs/limits.xml";
  ASSERT_EQ(SaveTreeToXml(path, root_), 0);
  const std::uintmax_t saved = fs::file_size(board_ / "yaffs" / "limits.xml");
  std::printf(
      "[ figures  ] factory tree %zu bytes; with the %zu bound texts at their longest %ju bytes (the reader "
      "takes %zu)\n",
      factory.size(), texts, saved, kMaxXmlFileSize);
  CParameterNode* again = nullptr;
  ASSERT_EQ(LoadTreeFromXml(path, &again, nullptr), 0);
  std::unique_ptr<CParameterNode> owner(again);
  for (const BoundParameterNode& bound : kBoundParameterNodes) {
    if (bound.type != eNodeType::String) continue;
    CParameterNode* node = nullptr;
    ASSERT_EQ(again->FindNode(bound.path, &node), 0) << bound.path;
    const std::string longest(BoundTextRuleOfPath(bound.path)->limit + 2, '"');
    EXPECT_EQ(node->GetStringAttribute(eAttrValue), longest) << bound.path;
    EXPECT_EQ(node->GetStringAttribute(eAttrDefault), longest) << bound.path;
  }
}

// ---- What the address settings take -----------------------------------------------------------------

struct TextCase {
  const char* node;  // the bound path
  std::string text;
  eTextCheck expected;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.node << " " << ::testing::PrintToString(c.text); }

class AddressText : public ::testing::TestWithParam<TextCase> {};

TEST_P(AddressText, IsTakenOnlyWhenItIsOfTheSettingsKind) {
  const TextCase& c = GetParam();
  const std::optional<BoundTextRule> rule = BoundTextRuleOfPath(c.node);
  ASSERT_TRUE(rule.has_value()) << c.node;
  EXPECT_EQ(CheckBoundText(*rule, c.text), c.expected);
}

constexpr const char* kAddress = "comm_parms/ethernet/ip_address";
constexpr const char* kMask = "comm_parms/ethernet/net_mask";
constexpr const char* kGateway = "comm_parms/ethernet/gateway";

const TextCase kTextCases[] = {
    // The interface's own address: unicast addresses a host may own, loopback ones included.
    {kAddress, "192.168.1.20", eTextCheck::Fits},
    {kAddress, "10.0.0.1", eTextCheck::Fits},
    {kAddress, "1.0.0.0", eTextCheck::Fits},
    {kAddress, "127.0.0.1", eTextCheck::Fits},
    {kAddress, "127.0.0.2", eTextCheck::Fits},
    {kAddress, "223.255.255.254", eTextCheck::Fits},
    {kAddress, "0.0.0.0", eTextCheck::NotOfKind},  // "this network", 0.0.0.0/8
    {kAddress, "0.1.2.3", eTextCheck::NotOfKind},
    {kAddress, "224.0.0.1", eTextCheck::NotOfKind},  // multicast, 224.0.0.0/4
    {kAddress, "239.255.255.250", eTextCheck::NotOfKind},
    {kAddress, "240.0.0.1", eTextCheck::NotOfKind},  // reserved, 240.0.0.0/4
    {kAddress, "255.255.255.0", eTextCheck::NotOfKind},
    {kAddress, "255.255.255.255", eTextCheck::NotOfKind},  // the limited broadcast
    {kAddress, "", eTextCheck::NotAnAddress},
    {kAddress, "10.1.2", eTextCheck::NotAnAddress},
    {kAddress, "999.1.1.1", eTextCheck::NotAnAddress},
    {kAddress, "'10.1.2.3'", eTextCheck::NotAnAddress},
    {kAddress, "10.1.2.3 ", eTextCheck::NotAnAddress},
    {kAddress, std::string("10.1.2.3\0x", 10), eTextCheck::NotAnAddress},  // a parser would stop at the NUL
    {kAddress, "255.255.255.2550", eTextCheck::TooLong},
    // Masks: ones then zeros, /1 to /30; empty for none.
    {kMask, "255.255.255.0", eTextCheck::Fits},
    {kMask, "255.0.0.0", eTextCheck::Fits},
    {kMask, "128.0.0.0", eTextCheck::Fits},
    {kMask, "255.255.255.252", eTextCheck::Fits},
    {kMask, "255.255.240.0", eTextCheck::Fits},
    {kMask, "", eTextCheck::Fits},
    {kMask, "192.168.1.20", eTextCheck::NotOfKind},  // an address typed as the mask
    {kMask, "255.0.255.0", eTextCheck::NotOfKind},
    {kMask, "0.255.255.255", eTextCheck::NotOfKind},
    {kMask, "255.255.255.253", eTextCheck::NotOfKind},
    {kMask, "0.0.0.0", eTextCheck::NotOfKind},          // /0: no subnet
    {kMask, "255.255.255.254", eTextCheck::NotOfKind},  // /31: no host beside network and broadcast
    {kMask, "255.255.255.255", eTextCheck::NotOfKind},  // /32
    {kMask, "255.255.0", eTextCheck::NotAnAddress},
    {kMask, std::string("255.255.0.0\0", 12), eTextCheck::NotAnAddress},
    // Broadcast, gateway and name server: any address, or empty for none.
    {kGateway, "192.168.1.1", eTextCheck::Fits},
    {kGateway, "0.0.0.0", eTextCheck::Fits},
    {kGateway, "255.255.255.255", eTextCheck::Fits},
    {kGateway, "", eTextCheck::Fits},
    {kGateway, "gateway", eTextCheck::NotAnAddress},
    {"comm_parms/ethernet/broadcast", "255.255.255.255", eTextCheck::Fits},
    {"comm_parms/ethernet/broadcast", "10.1.2.255.1", eTextCheck::NotAnAddress},
    {"comm_parms/ethernet/dns_server", "224.0.0.251", eTextCheck::Fits},
    {"comm_parms/ethernet/dns_server", "", eTextCheck::Fits},
};

INSTANTIATE_TEST_SUITE_P(Rules, AddressText, ::testing::ValuesIn(kTextCases), [](const auto& info) {
  return torvex_test::CaseName(
      info.index,
      std::string(info.param.node).substr(std::string(info.param.node).rfind('/') + 1) + " " + info.param.text);
});

}  // namespace
}  // namespace Torvex
