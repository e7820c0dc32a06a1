#include "file_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "fake_file_system.h"

namespace {

// Facts set by each row: the file read has index 7 and was read as `read`.
struct Scripted : GuardFacts {
  FileIdentity read;
  bool named = true;           // the name leads to a file...
  FileIdentity name_leads_to;  // ...this one
  FileIdentity open_is;        // the open file now
  bool locked = false;
  bool opened_for_writing = false;
  bool content_as_read = true;

  bool NameIdentity(const FileOrigin&, FileIdentity* identity) override {
    *identity = name_leads_to;
    return named;
  }
  bool OpenIdentity(intptr_t, FileIdentity* identity) override {
    *identity = open_is;
    return true;
  }
  bool LockedElsewhere(intptr_t, bool) override { return locked; }
  bool OpenedForWriting(const StagedFile&) override { return opened_for_writing; }
  bool ContentAsRead(intptr_t, const FileOrigin&) override { return content_as_read; }
};

FileIdentity Read() {
  FileIdentity id;
  id.volume = 1;
  id.index = 7;
  id.size = 100;
  id.modified = 10;
  id.changed = 11;
  return id;
}

// The same file, written since: by this run once it is touched.
FileIdentity Written() {
  FileIdentity id = Read();
  id.size = 90;
  id.modified = id.changed = 12;
  return id;
}

FileIdentity Another() {
  FileIdentity id = Read();
  id.index = 8;
  return id;
}

struct Case {
  const char* what;
  std::function<void(Scripted&)> change;
  GuardVerdict untouched;  // right before the rename or the first byte
  GuardVerdict touched;    // before a later piece, and after the last
};

TEST(Guard, TellsTheFileReadFromAnythingElse) {
  const Case cases[] = {
      {"as read", [](Scripted&) {}, GuardVerdict::kAsRead, GuardVerdict::kAsRead},
      {"written by the run", [](Scripted& f) { f.name_leads_to = f.open_is = Written(); },
       GuardVerdict::kChanged, GuardVerdict::kAsRead},
      {"written by another program, times unchanged",
       [](Scripted& f) { f.content_as_read = false; }, GuardVerdict::kChanged,
       GuardVerdict::kAsRead},
      {"its metadata changed",
       [](Scripted& f) { f.name_leads_to.changed = f.open_is.changed = 20; },
       GuardVerdict::kChanged, GuardVerdict::kAsRead},
      {"locked by another program", [](Scripted& f) { f.locked = true; }, GuardVerdict::kChanged,
       GuardVerdict::kChanged},
      {"opened for writing since the stage", [](Scripted& f) { f.opened_for_writing = true; },
       GuardVerdict::kChanged, GuardVerdict::kChanged},
      {"its name moved, another file put there", [](Scripted& f) { f.name_leads_to = Another(); },
       GuardVerdict::kChanged, GuardVerdict::kNameLost},
      {"its name removed", [](Scripted& f) { f.named = false; }, GuardVerdict::kChanged,
       GuardVerdict::kNameLost},
      // Once touched, the open file was the file read before its first byte.
      {"the open file is another", [](Scripted& f) { f.open_is = Another(); },
       GuardVerdict::kChanged, GuardVerdict::kAsRead},
  };
  for (const Case& c : cases) {
    for (const bool touched : {false, true}) {
      Scripted facts;
      facts.name_leads_to = facts.open_is = Read();
      c.change(facts);
      StagedFile staged;
      staged.origin.identity = Read();
      EXPECT_EQ(Guard(facts, staged, 3, touched, false), touched ? c.touched : c.untouched)
          << c.what << (touched ? ", touched" : ", untouched");
    }
  }
}

// A file staged on the fake file system, then something done to it before
// its commit: only a file still as read is committed; any other is left as
// it is, by rename or in place.
TEST(Guard, EveryCommitOnTheFakeIsGuarded) {
  const std::string old = std::string(300, 'a') + "\r\n";
  const std::string repaired = std::string(254, 'a') + "\r\n";
  struct Row {
    const char* what;
    std::function<void(FakeFileSystem&)> meanwhile;
    bool committed;
  };
  const Row rows[] = {
      {"nothing", [](FakeFileSystem&) {}, true},
      {"a lock taken", [](FakeFileSystem& f) { f.LockElsewhere("x.tic"); }, false},
      {"an open for writing", [](FakeFileSystem& f) { f.OpenForWriting("x.tic"); }, false},
      {"a chmod", [](FakeFileSystem& f) { f.ChangeMetadata("x.tic"); }, false},
      {"a write", [&](FakeFileSystem& f) { f.Write("x.tic", old + "more\r\n"); }, false},
      {"another file put in its place", [&](FakeFileSystem& f) { f.Put("x.tic", old); }, false},
  };
  for (const bool linked : {false, true}) {
    for (const Row& row : rows) {
      FakeFileSystem files;
      files.Put("x.tic", old);
      if (linked) files.Link("other.dat", "x.tic");
      FileOrigin origin;
      ASSERT_NE(files.Open("x.tic", EntryType::kRegular, &origin), nullptr);
      StagedFile staged;
      const auto* data = reinterpret_cast<const uint8_t*>(repaired.data());
      ASSERT_TRUE(files.Stage(origin, data, repaired.size(), &staged));
      ASSERT_TRUE(files.Flush(staged));
      row.meanwhile(files);
      const std::string before = files.Content("x.tic");
      EXPECT_EQ(files.Commit(staged), row.committed) << row.what << (linked ? ", in place" : "");
      EXPECT_EQ(files.Content("x.tic"), row.committed ? repaired : before)
          << row.what << (linked ? ", in place" : "");
    }
  }
}

}  // namespace
