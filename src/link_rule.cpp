#include "link_rule.h"

bool LinksMayLead(const std::vector<Owner>& link_owners, const Owner& file_owner,
                  const Owner& user) {
  for (const Owner& owner : link_owners)
    if (owner.empty() || (owner != user && owner != file_owner)) return false;
  return true;
}
