// The host gate's folder rule over a made-up machine in a temporary folder (a home with hidden
// folders, the gateway's data folder inside it, an approved root, links into refused places), and
// over the real system folders: who is refused the host, which folders are refused, and which folder
// an admitted text resolves to.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/src/config/host_access.hpp"
#include "gateway/src/policy/host_gate.hpp"
#include "testing/temp_dir.hpp"

namespace qv::gateway::policy {
namespace {

namespace fs = std::filesystem;

// Builds a directory tree with symbolic links on disk, asks a HostGate which folder a workspace's
// text leads to, and compares the answer with the expected refusal or resolved path. SetUp makes
// the tree before a test body runs, and gate() then points a gate at it with acme as the one
// allowed workspace, so the fixture tests differ mainly in the approved roots or the home they
// pass. An answer is either a folder, read by dereferencing, or an error with a kind and a reason.
// The remote repository test at the end needs no tree and stands outside the fixture.
class HostGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Admitted folders are compared after links are resolved, so the base must be resolved too;
    // with a temporary folder reached through a link, the expected paths would differ from the
    // answers.
    root_ = fs::canonical(tmp_.path());
    home_ = root_ / "home";
    data_ = home_ / ".quorvessan-world";
    runs_ = root_ / "runs";
    // Parents are created along the way, so home_, data_ and runs_ exist as well. The vault and
    // projects/default are not created, so the admitted rows that name them also show that a
    // folder need not exist yet.
    for (const fs::path& p : {home_ / "work", home_ / ".ssh", data_ / "projects" / "acme", runs_ / "client",
                              root_ / "elsewhere"}) {
      fs::create_directories(p);
    }
    // These links carry harmless names but lead to refused places, so a check of the text alone
    // would let them through.
    fs::create_directory_symlink("/etc", home_ / "etc-link");
    fs::create_directory_symlink(home_ / ".ssh", home_ / "keys");
    fs::create_directory_symlink(data_, root_ / "innocent");
    fs::create_directory_symlink("/etc", runs_ / "etc-link");
    // This link leaves the approved root, while to-client below enters it from outside; the
    // verdict for acme must follow the target, not the place of the link.
    fs::create_directory_symlink(home_ / "work", runs_ / "out");
    fs::create_directory_symlink(runs_ / "client", root_ / "to-client");
  }

  // Call it only after SetUp, which fills the places. The workspace default is not listed here and
  // still counts as the operator, whereas bob is neither listed nor the operator.
  HostGate gate(std::vector<std::string> run_roots) const {
    config::HostSettings host;
    host.allowed_workspaces = {"acme"};
    host.run_roots = std::move(run_roots);
    return HostGate(host, HostPlaces{home_, data_, data_ / "vault"});
  }

  qv::test::TempDir tmp_;
  // Empty until SetUp runs, because they are derived from the path of tmp_.
  fs::path root_, home_, data_, runs_;
};

TEST_F(HostGateTest, FolderRule) {
  struct Case {
    std::string workspace;
    std::string text;
    // Also decides which branch of the loop checks the row.
    std::optional<HostRefusalKind> refused;  // none: admitted
    std::optional<fs::path> folder;          // what an admitted text resolves to
  };
  // A default-constructed optional is empty, which is how a row says that no refusal is expected.
  constexpr std::optional<HostRefusalKind> kAdmitted;
  constexpr std::optional<HostRefusalKind> kFolder = HostRefusalKind::FolderRefused;
  // HostClosed means the workspace may not use the host at all; FolderRefused means it may, but
  // not in this folder.
  constexpr std::optional<HostRefusalKind> kClosed = HostRefusalKind::HostClosed;
  const std::string r = runs_.string();
  // Rows come in groups by workspace, and the same folder can change verdict between them:
  // projects/acme/x is refused to default while projects/acme/shop is admitted to acme. Texts are
  // judged by where they end up. For acme, runs/client/../../elsewhere starts with the approved
  // root, climbs two levels to the temporary root and lands in elsewhere, so it is refused;
  // to-client starts outside and resolves to runs/client, so it is admitted.
  const std::vector<Case> cases = {
      // The operator: any folder but the never-allowed ones.
      {"default", "relative/folder", kFolder, {}},
      {"default", "   ", kFolder, {}},
      {"default", "/", kFolder, {}},
      {"default", "/usr/..", kFolder, {}},
      {"default", "/etc", kFolder, {}},
      {"default", "/etc/ssh/", kFolder, {}},
      {"default", "/usr/bin", kFolder, {}},
      {"default", "/root", kFolder, {}},
      {"default", "/proc/self/cwd", kFolder, {}},
      {"default", "/var/tmp/x", kFolder, {}},
      {"default", home_.string(), kFolder, {}},
      {"default", home_.string() + "/", kFolder, {}},
      {"default", "~", kFolder, {}},
      {"default", "~/.ssh", kFolder, {}},
      {"default", "~/.gitconfig", kFolder, {}},
      {"default", "~/.config/app", kFolder, {}},
      {"default", "~/.quorvessan-world", kFolder, {}},
      {"default", data_.string(), kFolder, {}},
      {"default", (data_ / "vault" / "workspaces" / "acme").string(), kFolder, {}},
      {"default", (data_ / "projects" / "acme" / "x").string(), kFolder, {}},
      {"default", (home_ / "etc-link").string(), kFolder, {}},
      {"default", (home_ / "keys" / "id").string(), kFolder, {}},
      {"default", (root_ / "innocent" / "projects").string(), kFolder, {}},
      {"default", r + "/../home/work/../../home/.ssh", kFolder, {}},
      {"default", "~/work", kAdmitted, home_ / "work"},
      {"default", (home_ / "work" / "new" / "deeper").string(), kAdmitted, home_ / "work" / "new" / "deeper"},
      {"default", "  " + (root_ / "elsewhere").string() + "/ ", kAdmitted, root_ / "elsewhere"},
      {"default", (home_ / "work" / ".git").string(), kAdmitted, home_ / "work" / ".git"},
      {"default", (data_ / "projects" / "default" / "acme").string(), kAdmitted,
       data_ / "projects" / "default" / "acme"},
      {"default", (data_ / "vault" / "workspaces" / "default" / "e").string(), kAdmitted,
       data_ / "vault" / "workspaces" / "default" / "e"},
      // A workspace the operator allowed: its own folders and those under the approved roots.
      {"acme", r, kAdmitted, runs_},
      {"acme", r + "/client/app", kAdmitted, runs_ / "client" / "app"},
      {"acme", r + "/client/../client/./app", kAdmitted, runs_ / "client" / "app"},
      {"acme", (root_ / "to-client").string(), kAdmitted, runs_ / "client"},
      {"acme", (data_ / "projects" / "acme" / "shop").string(), kAdmitted,
       data_ / "projects" / "acme" / "shop"},
      {"acme", (data_ / "vault" / "workspaces" / "acme").string(), kAdmitted,
       data_ / "vault" / "workspaces" / "acme"},
      {"acme", r + "/../elsewhere", kFolder, {}},
      {"acme", r + "/client/../../elsewhere", kFolder, {}},
      {"acme", r + "/out", kFolder, {}},
      {"acme", r + "/etc-link", kFolder, {}},
      {"acme", "~/work", kFolder, {}},
      {"acme", (data_ / "projects" / "default" / "acme").string(), kFolder, {}},
      {"acme", "/etc", kFolder, {}},
      {"acme", "relative", kFolder, {}},
      // Anyone else is refused before the path is looked at, whatever it names.
      {"bob", r + "/client", kClosed, {}},
      {"bob", (data_ / "projects" / "bob").string(), kClosed, {}},
      {"bob", "/etc", kClosed, {}},
      {"bob", "relative", kClosed, {}},
      {"bob", (root_ / "missing").string(), kClosed, {}},
  };
  // The second root is relative. The acme rows must come out the same with it in the list, and the
  // text "relative" stays refused.
  const HostGate g = gate({r, "relative/root"});
  for (const Case& c : cases) {
    auto folder = g.run_folder(c.workspace, c.text);
    if (c.refused) {
      // ASSERT rather than EXPECT, since error() is read next and exists only on a refusal. The
      // message dereferences folder, which is fine because it is evaluated only when the assertion
      // fails, that is, when a folder is there.
      ASSERT_FALSE(folder) << c.workspace << " " << c.text << " -> " << *folder;
      EXPECT_EQ(folder.error().kind, *c.refused)
          << c.workspace << " " << c.text << ": " << folder.error().reason;
      EXPECT_FALSE(folder.error().reason.empty());
      // A closed host answers with one fixed text, so bob reads the same reason for /etc, a
      // relative text and a missing folder and learns nothing about the path.
      if (c.refused == kClosed) {
        EXPECT_EQ(folder.error().reason, config::kHostUseRefused);
      }
    } else {
      ASSERT_TRUE(folder) << c.workspace << " " << c.text << ": " << folder.error().reason;
      // Guards the table itself: an admitted row without a folder would dereference an empty
      // optional below.
      ASSERT_TRUE(c.folder) << "a case the gate lets through names its folder";
      EXPECT_EQ(*folder, *c.folder) << c.workspace << " " << c.text;
    }
  }
}

TEST_F(HostGateTest, AnAllowedWorkspaceWithoutApprovedRootsHasOnlyItsOwnFolders) {
  // With no roots acme is still an allowed workspace, so the refusal is about the folder and not
  // HostClosed. The operator is not bound to roots and gets the same runs/client.
  const HostGate g = gate({});
  auto refused = g.run_folder("acme", (runs_ / "client").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HostRefusalKind::FolderRefused);
  // The reason has to name the setting that would admit the folder.
  EXPECT_NE(refused.error().reason.find("run_roots"), std::string::npos) << refused.error().reason;
  EXPECT_TRUE(g.run_folder("acme", (data_ / "projects" / "acme" / "shop").string()));
  EXPECT_TRUE(g.run_folder("default", (runs_ / "client").string()));
}

TEST_F(HostGateTest, AHomeInASystemFolderKeepsItsOwnFolders) {
  // /root is refused in FolderRule, where the home lies elsewhere; here it is the home, so its
  // ordinary subfolders open up. Nothing is created on disk for these paths.
  for (const char* home : {"/root", "/var/lib/qv-gate-test"}) {
    const HostGate g(config::HostSettings{},
                     HostPlaces{fs::path(home), fs::path(home) / ".quorvessan-world", data_});
    const std::string h = home;
    EXPECT_TRUE(g.run_folder("default", h + "/work")) << h;
    EXPECT_TRUE(g.run_folder("default", "~/work")) << h;
    // The exception covers neither the home itself nor its hidden and data folders, and it does
    // not spread to neighbours: /var/lib/other stays refused even with a home in /var/lib.
    for (const std::string& refused :
         {h, h + "/.ssh", h + "/.quorvessan-world/x", std::string("/etc"), std::string("/var/lib/other")}) {
      auto folder = g.run_folder("default", refused);
      EXPECT_FALSE(folder) << h << ": " << refused;
    }
  }
  // A home that is a system folder itself opens nothing in it.
  const HostGate etc(config::HostSettings{},
                     HostPlaces{fs::path("/etc"), fs::path("/etc/.quorvessan-world"), data_});
  EXPECT_FALSE(etc.run_folder("default", "/etc/work"));
  const HostGate slash(config::HostSettings{},
                       HostPlaces{fs::path("/"), fs::path("/.quorvessan-world"), data_});
  // Each absolute path lies under "/", so an exception for anything below the home would open the
  // whole system here.
  EXPECT_FALSE(slash.run_folder("default", "/etc/work"));
  EXPECT_FALSE(slash.run_folder("default", "/usr"));
}

TEST_F(HostGateTest, ProjectFoldersStayInTheWorkspacesOwnFolder) {
  const HostPlaces places{home_, data_, data_ / "vault"};
  // The name becomes a single lower-case folder name with a hyphen for the space, and an empty
  // workspace falls back to default.
  EXPECT_EQ(project_folder(places, "acme", "Acme Corp"), data_ / "projects" / "acme" / "acme-corp");
  EXPECT_EQ(project_folder(places, "", "etc"), data_ / "projects" / "default" / "etc");
  // The workspace is as awkward as the names. An unchanged normal form proves that no dot segments
  // are left, and the grandparent check proves that exactly two levels, workspace and project, lie
  // below projects.
  for (const char* name : {"..", ".", "../../etc", "/etc", "a/../../b", ""}) {
    const fs::path p = project_folder(places, "../../x", name);
    EXPECT_EQ(p.lexically_normal(), p) << name;
    EXPECT_EQ(p.parent_path().parent_path(), data_ / "projects") << name;
    EXPECT_NE(p.filename(), "..");
    EXPECT_NE(p.filename(), ".");
  }
  // What the gate hands out as a workspace's own is what it admits for it.
  const HostGate g = gate({});
  // Ties the two functions together: a change in how project_folder names folders must keep
  // matching what the gate takes for the workspace's own. Having such a folder does not admit bob,
  // who is not allowed.
  EXPECT_TRUE(g.run_folder("acme", project_folder(places, "acme", "Shop").string()));
  EXPECT_FALSE(g.run_folder("bob", project_folder(places, "bob", "Shop").string()));
}

TEST(HostGate, RemoteRepositories) {
  // Surrounding spaces are ignored, and the user@host:path form counts as remote without a scheme.
  for (const char* remote :
       {"https://github.com/o/r", " http://h/r ", "ssh://git@h/r.git", "git@github.com:o/r.git"}) {
    EXPECT_TRUE(is_remote_repository(remote)) << remote;
  }
  // "a@b" has no colon, and in "dir/a@b:c" and "/srv/user@host:x" a slash comes before the @, so
  // they remain folders.
  for (const char* folder : {"/srv/r", "~/r", "r", "a@b", "dir/a@b:c", "", "/srv/user@host:x"}) {
    EXPECT_FALSE(is_remote_repository(folder)) << folder;
  }
}

}  // namespace
}  // namespace qv::gateway::policy
