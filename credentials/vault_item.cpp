#include "credentials/vault_item.hpp"

namespace qv::credentials {

ItemSummary summarize(const VaultItem& item) {
  return {item.id,  item.kind,   item.name,       item.scope.to_string(), item.folder,
          item.uris, item.favorite, item.sharedFrom, item.updatedAt};
}

}  // namespace qv::credentials
