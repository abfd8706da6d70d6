// The effective policy of an entity: the configured layer narrowed, never widened, by the entity's
// own lists.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/policy/policy_merge.hpp"

namespace qv::gateway::policy {
namespace {

using C = CapabilityId;
using L = ExecutionLevel;
using Caps = std::vector<CapabilityId>;
using Levels = std::vector<ExecutionLevel>;

// Runs one table of merges, each row giving a configured layer, an entity's optional lists and the
// layer expected from them. The three lists follow different rules: allowed capabilities are
// intersected, levels are limited to the configured ones, and approvals are added together. The
// lists are compared as vectors, so order and repetitions are part of the result.
struct MergeCase {
  std::string name;
  config::GlobalPolicyLayer global;
  std::optional<ExecutionPolicies> entity;
  config::GlobalPolicyLayer expected;
};

// The result is always a present policy, even with three empty lists, which lets the table set
// that case apart from an entity with no policy (nullopt).
ExecutionPolicies entity_lists(Caps allowed, Levels levels, Caps approval) {
  return ExecutionPolicies{std::move(allowed), std::move(levels), std::move(approval)};
}

TEST(PolicyMerge, TableOfCases) {
  // An unconfigured allow-list stands for this full list, and a narrowed one keeps its order: an
  // entity asking for PublishPublic, FsRead gets FsRead, PublishPublic.
  const Caps all = all_capabilities();
  // Empty lists do not mean the same everywhere. An empty configured allow-list allows all, but an
  // empty merged one, as from {FsRead} and {HttpFetch}, allows nothing, so a merged layer must not
  // be fed back in as a configured one. Empty levels allow no level. Allowed capabilities keep the
  // configured order, while levels take the entity's: {Draft, Notify, Observe} with {Observe,
  // Draft} gives {Observe, Draft}. Approvals keep the configured list as it is and append what is
  // new once.
  const std::vector<MergeCase> cases = {
      {"nothing configured allows every capability and no level", {}, std::nullopt, {all, {}, {}}},
      {"entity with three empty lists is no entity",
       {{C::FsRead}, {L::Draft}, {C::PublishPublic}},
       entity_lists({}, {}, {}),
       {{C::FsRead}, {L::Draft}, {C::PublishPublic}}},
      {"entity allow-list intersects the configured one",
       {{C::FsRead, C::FsWrite}, {}, {}},
       entity_lists({C::FsWrite, C::HttpFetch}, {}, {}),
       {{C::FsWrite}, {}, {}}},
      {"unconfigured allow-list narrowed in the full list's order",
       {},
       entity_lists({C::PublishPublic, C::FsRead}, {}, {}),
       {{C::FsRead, C::PublishPublic}, {}, {}}},
      {"disjoint allow-lists leave nothing allowed",
       {{C::FsRead}, {}, {}},
       entity_lists({C::HttpFetch}, {}, {}),
       {{}, {}, {}}},
      {"configured order and repetitions kept",
       {{C::HttpFetch, C::FsRead, C::HttpFetch}, {}, {}},
       entity_lists({C::FsRead, C::HttpFetch}, {}, {}),
       {{C::HttpFetch, C::FsRead, C::HttpFetch}, {}, {}}},
      {"configured levels kept when the entity names none",
       {{}, {L::Draft, L::Notify}, {}},
       entity_lists({}, {}, {}),
       {all, {L::Draft, L::Notify}, {}}},
      {"entity levels within the configured ones, in the entity's order",
       {{}, {L::Draft, L::Notify, L::Observe}, {}},
       entity_lists({}, {L::Observe, L::Draft}, {}),
       {all, {L::Observe, L::Draft}, {}}},
      {"entity cannot grant itself a level the configuration withholds",
       {{}, {L::Draft, L::Notify}, {}},
       entity_lists({}, {L::Observe}, {}),
       {all, {}, {}}},
      {"withheld levels dropped, allowed ones kept",
       {{}, {L::Draft}, {}},
       entity_lists({}, {L::ExternalPublish, L::Draft, L::SensitiveExec}, {}),
       {all, {L::Draft}, {}}},
      {"unconfigured levels take the entity's",
       {},
       entity_lists({}, {L::Observe}, {}),
       {all, {L::Observe}, {}}},
      {"approvals append the entity's new ones",
       {{}, {}, {C::MessageExternal}},
       entity_lists({}, {}, {C::PublishPublic, C::MessageExternal}),
       {all, {}, {C::MessageExternal, C::PublishPublic}}},
      {"configured approval repetitions kept, entity ones added once",
       {{}, {}, {C::FsWrite, C::FsWrite}},
       entity_lists({}, {}, {C::HttpFetch, C::HttpFetch, C::FsWrite}),
       {all, {}, {C::FsWrite, C::FsWrite, C::HttpFetch}}},
      {"a capability may be both allowed and approval-required",
       {{C::FsWrite}, {}, {}},
       entity_lists({}, {}, {C::FsWrite}),
       {{C::FsWrite}, {}, {C::FsWrite}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto merged = merge_global_and_entity(c.global, c.entity);
    // EXPECT lets a row report on its three lists separately, so one wrong list does not hide the
    // others.
    EXPECT_EQ(merged.allowed_capabilities, c.expected.allowed_capabilities);
    EXPECT_EQ(merged.allowed_execution_levels, c.expected.allowed_execution_levels);
    EXPECT_EQ(merged.approval_required_capabilities, c.expected.approval_required_capabilities);
  }
}

}  // namespace
}  // namespace qv::gateway::policy
