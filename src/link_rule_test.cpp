#include "link_rule.h"

#include <gtest/gtest.h>

namespace {

// Owners as scripts give them, in the forms both platforms use: a second
// user is not to be had under Wine, so the Windows build is shown the rule
// here, with the SIDs of three made-up users.
const Owner kMe = "S-1-5-21-1-2-3-1000";
const Owner kOther = "S-1-5-21-1-2-3-1001";
const Owner kThird = "S-1-5-21-1-2-3-1002";
const Owner kUnread;

TEST(LinksMayLead, FollowsOnlyLinksOfTheUserOrOfTheFileOwner) {
  const struct {
    const char* what;
    std::vector<Owner> links;
    Owner file_owner;
    Owner user;
    bool followed;
  } cases[] = {
      {"no link", {}, kOther, kMe, true},
      {"my link to my file", {kMe}, kMe, kMe, true},
      {"my link to another's file", {kMe}, kOther, kMe, true},
      {"another's link to their own file", {kOther}, kOther, kMe, true},
      {"another's link to my file", {kOther}, kMe, kMe, false},
      {"another's link to a third party's file", {kOther}, kThird, kMe, false},
      {"my link, the file owner's junction, my link", {kMe, kOther, kMe}, kOther, kMe, true},
      {"my link, a third party's junction, my link", {kMe, kThird, kMe}, kOther, kMe, false},
      {"another's junction in the middle of my links", {kMe, kOther, kMe}, kMe, kMe, false},
      {"an unread link owner", {kUnread}, kMe, kMe, false},
      {"an unread link owner, the file's unread too", {kUnread}, kUnread, kMe, false},
      {"my link, the user unread", {kMe}, kOther, kUnread, false},
      {"uids", {"0", "1000"}, "1000", "0", true},
      {"uids, another's on the way", {"0", "1001"}, "1000", "0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LinksMayLead(c.links, c.file_owner, c.user), c.followed) << c.what;
}

}  // namespace
