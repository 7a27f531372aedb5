#include "tree/BoundParameterNodes.h"

#include <arpa/inet.h>

#include <iterator>
#include <string>
#include <string_view>

#include "core/eError.h"
#include "platform/net.h"
#include "tree/CParameterNode.h"
#include "tree/ParameterTreeXml.h"

namespace Torvex {

CParameterNode* const g_node_none = nullptr;

#define TORVEX_BOUND_NODE_DEFINITION(name, path, type) CParameterNode* g_node_##name = nullptr;
TORVEX_BOUND_PARAMETER_NODES(TORVEX_BOUND_NODE_DEFINITION)
#undef TORVEX_BOUND_NODE_DEFINITION

constexpr BoundParameterNode kBoundParameterNodes[kBoundParameterNodeCount] = {
#define TORVEX_BOUND_NODE_ROW(name, path, type) {path, &g_node_##name, eNodeType::type},
    TORVEX_BOUND_PARAMETER_NODES(TORVEX_BOUND_NODE_ROW)
#undef TORVEX_BOUND_NODE_ROW
};

namespace {

// True when `name` is `path` with every "/" replaced by "_".
constexpr bool NameFollowsPath(std::string_view name, std::string_view path) {
  if (name.size() != path.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != (path[i] == '/' ? '_' : path[i])) return false;
  }
  return true;
}

constexpr bool PathsDistinct() {
  for (std::size_t i = 0; i < kBoundParameterNodeCount; ++i) {
    for (std::size_t j = i + 1; j < kBoundParameterNodeCount; ++j) {
      if (std::string_view(kBoundParameterNodes[i].path) == kBoundParameterNodes[j].path) return false;
    }
  }
  return true;
}

}  // namespace

static_assert(std::size(kBoundParameterNodes) == kBoundParameterNodeCount, "one row per bound path");
static_assert(PathsDistinct(), "every bound path is bound once");

// Each row name indexes its own row, and each pointer is named after its path.
#define TORVEX_BOUND_NODE_CHECK(name, path, type) \
  static_assert(kBoundParameterNodes[kBoundNode_##name].node == &g_node_##name, #name); \
  static_assert(NameFollowsPath(#name, path), #name);
TORVEX_BOUND_PARAMETER_NODES(TORVEX_BOUND_NODE_CHECK)
#undef TORVEX_BOUND_NODE_CHECK

int BindParameterNodes(CParameterNode* root, const char** missing) {
  if (root == nullptr) return eNoSuchNode;
  for (const BoundParameterNode& bound : kBoundParameterNodes) {
    const int result = root->FindNode(bound.path, bound.node);
    if (result != 0) {
      if (missing != nullptr) *missing = bound.path;
      return result;
    }
  }
  return 0;
}

void UnbindParameterNodes() {
  for (const BoundParameterNode& bound : kBoundParameterNodes) *bound.node = nullptr;
}

// ---- What the bound String nodes hold --------------------------------------------------------------

namespace {

struct BoundTextRuleRow {
  std::size_t bound;  // row of kBoundParameterNodes
  BoundTextRule rule;
};

constexpr BoundTextRuleRow kBoundTextRules[] = {
#define TORVEX_BOUND_TEXT_RULE_ROW(name, kind, limit) {kBoundNode_##name, {eTextKind::kind, limit}},
    TORVEX_BOUND_TEXT_RULES(TORVEX_BOUND_TEXT_RULE_ROW)
#undef TORVEX_BOUND_TEXT_RULE_ROW
};

// The rule of the bound row `bound`, a String node.
constexpr BoundTextRule RuleOfRow(std::size_t bound) {
  for (const BoundTextRuleRow& row : kBoundTextRules) {
    if (row.bound == bound) return row.rule;
  }
  return {eTextKind::Text, kDefaultTextLimit};
}

constexpr bool RulesNameDistinctStringNodes() {
  for (std::size_t i = 0; i < std::size(kBoundTextRules); ++i) {
    if (kBoundParameterNodes[kBoundTextRules[i].bound].type != eNodeType::String) return false;
    for (std::size_t j = i + 1; j < std::size(kBoundTextRules); ++j) {
      if (kBoundTextRules[i].bound == kBoundTextRules[j].bound) return false;
    }
  }
  return true;
}

// The most the bound texts can take in a saved file: the value and the default of every bound String
// node at its longest with the quotes the limit leaves out, every byte written as the longest
// reference the writer uses ("&quot;").
constexpr std::size_t LongestSavedBoundTexts() {
  std::size_t total = 0;
  for (std::size_t i = 0; i < kBoundParameterNodeCount; ++i) {
    if (kBoundParameterNodes[i].type == eNodeType::String) total += RuleOfRow(i).limit + 2;
  }
  return total * 2 * 6;
}

}  // namespace

static_assert(RulesNameDistinctStringNodes(), "a text rule names a bound String node, once");
static_assert(LongestSavedBoundTexts() <= kHostTextRoom,
              "the bound texts at their longest fit in the room a saved tree keeps for them");

namespace {

// The row of the first bound node that `is_it` accepts, or kBoundParameterNodeCount.
template <typename Match>
std::size_t BoundRow(Match is_it) {
  std::size_t i = 0;
  while (i < kBoundParameterNodeCount && !is_it(kBoundParameterNodes[i])) ++i;
  return i;
}

// The rule of bound row `i`, when it is a String node's.
std::optional<BoundTextRule> TextRuleOfRow(std::size_t i) {
  if (i == kBoundParameterNodeCount || kBoundParameterNodes[i].type != eNodeType::String) return std::nullopt;
  return RuleOfRow(i);
}

}  // namespace

std::optional<BoundTextRule> BoundTextRuleOf(const CParameterNode* node) {
  if (node == nullptr) return std::nullopt;
  return TextRuleOfRow(BoundRow([node](const BoundParameterNode& bound) { return *bound.node == node; }));
}

std::optional<BoundTextRule> BoundTextRuleOfPath(std::string_view path) {
  return TextRuleOfRow(BoundRow([path](const BoundParameterNode& bound) { return path == bound.path; }));
}

const char* BoundPathOf(const CParameterNode* node) {
  if (node == nullptr) return nullptr;
  const std::size_t i = BoundRow([node](const BoundParameterNode& bound) { return *bound.node == node; });
  return i == kBoundParameterNodeCount ? nullptr : kBoundParameterNodes[i].path;
}

std::string_view Unquoted(std::string_view text) {
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front()) {
    return text.substr(1, text.size() - 2);
  }
  return text;
}

namespace {

// Both take an address in host order.
constexpr bool IsHostAddress(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  return first != 0 && first < 224;
}

constexpr bool IsNetMask(std::uint32_t mask) {
  const std::uint32_t host_bits = ~mask;
  return (host_bits & (host_bits + 1)) == 0 && host_bits != 0xFFFFFFFFu && host_bits >= 3;
}

static_assert(IsNetMask(0x80000000u) && IsNetMask(0xFFFFFFFCu) && !IsNetMask(0xFFFFFFFEu) && !IsNetMask(0) &&
              !IsNetMask(0xFF00FF00u));

}  // namespace

eTextCheck CheckBoundText(const BoundTextRule& rule, std::string_view text) {
  if (BoundTextLength(text) > rule.limit) return eTextCheck::TooLong;
  if (rule.kind == eTextKind::Text) return eTextCheck::Fits;
  if (rule.kind != eTextKind::HostAddress && text.empty()) return eTextCheck::Fits;
  // The network set-up reads the addresses with the platform's parser: what it refuses is no address,
  // and neither is a text that would pass it only up to a NUL byte.
  std::uint32_t address = 0;
  if (text.find('\0') != std::string_view::npos || !platform::net::ParseAddress(std::string(text).c_str(), &address)) {
    return eTextCheck::NotAnAddress;
  }
  switch (rule.kind) {
    case eTextKind::HostAddress: return IsHostAddress(ntohl(address)) ? eTextCheck::Fits : eTextCheck::NotOfKind;
    case eTextKind::NetMask: return IsNetMask(ntohl(address)) ? eTextCheck::Fits : eTextCheck::NotOfKind;
    case eTextKind::Text:
    case eTextKind::Address: break;
  }
  return eTextCheck::Fits;
}

const char* TextKindName(eTextKind kind) {
  switch (kind) {
    case eTextKind::HostAddress: return "a host address";
    case eTextKind::NetMask: return "a net mask";
    case eTextKind::Address: return "an address";
    case eTextKind::Text: break;
  }
  return "a text";
}

}  // namespace Torvex
