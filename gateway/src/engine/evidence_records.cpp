/*
 * Maps the members of EvidencePack and StoredBaseline to their JSON names through field tables,
 * which the codec macros after them rely on.
 */
#include "gateway/src/engine/evidence.hpp"

template <>
struct qv::json::RecordFields<qv::gateway::evidence::EvidencePack> {
  using T = qv::gateway::evidence::EvidencePack;
  static constexpr std::string_view name = "EvidencePack";
  static constexpr bool array_form = true;
  static constexpr auto fields =
      std::make_tuple(required("isGit", &T::is_git), required("commits", &T::commits),
                      required("filesChanged", &T::files_changed), required("insertions", &T::insertions),
                      required("deletions", &T::deletions), required("dirtyDelta", &T::dirty_delta),
                      required("dirtyContentChanged", &T::dirty_content_changed));
};

QV_JSON_RECORD_CODEC(qv::gateway::evidence::EvidencePack)

template <>
struct qv::json::RecordFields<qv::gateway::evidence::StoredBaseline> {
  using T = qv::gateway::evidence::StoredBaseline;
  static constexpr std::string_view name = "StoredBaseline";
  // The optional entries match the struct's std::optional members: head is absent for a repository
  // without commits, fingerprint when none could be taken. A baseline with a clean tree still has
  // its dirtyPaths, as an empty list.
  static constexpr auto fields =
      std::make_tuple(optional("head", &T::head), optional("fingerprint", &T::fingerprint),
                      required("dirtyPaths", &T::dirty_paths));
};

QV_JSON_RECORD_CODEC(qv::gateway::evidence::StoredBaseline)
