// Remote scripts on a booted machine: a job the server's stand-in sends
// becomes a scheduled task under the service's own account, runs as that
// account through the script host, and reports back; the switches that
// should stop it do.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>

#include "tests/e2e/comm_machine.h"
#include "tests/support/run.h"

namespace fs = std::filesystem;

namespace e2e {
namespace {

constexpr char kAccount[] = "Ozv_504C72360D464B11";

// A server message (command 300) of place 5.
std::string JobMessage(int64_t id, const std::string& content) {
  const int64_t now = NowMs();
  return Be64(id) + XdrString("approved") + XdrString(content) + Be64(now - 60000) +
         Be64(now + 86400000) + Be32(1) + Be64(86400000) + Be32(1) + Be32(5);
}

// Local wall-clock time plus seconds, as a task boundary.
std::string Boundary(int seconds) {
  std::time_t t = std::time(nullptr) + seconds;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string Exec(int job, const std::string& script, const std::string& language = "JScript",
                 const std::string& actions = "") {
  const std::string schedule =
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><Task version=\"1.2\" "
      "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/"
      "task\"><Triggers><TimeTrigger><StartBoundary>" +
      Boundary(-60) + "</StartBoundary><EndBoundary>" + Boundary(600) +
      "</EndBoundary></TimeTrigger></Triggers><Settings><Enabled>true</"
      "Enabled><ExecutionTimeLimit>PT5M"
      "</ExecutionTimeLimit></Settings>" +
      actions + "</Task>";
  return "<Exec><Job Id=\"" + std::to_string(job) + "\"><Script Language=\"" + language +
         "\" Batch=\"true\" Timeout=\"120\"><![CDATA[" + script +
         "]]></Script><Schedule><![CDATA[" + schedule + "]]></Schedule></Job></Exec>";
}

class SchedulerMachine : public CommMachineBase {
 protected:
  static void SetUpTestSuite() {
    StartWithServer("vyk-sched");
    if (!setup_error_.empty()) return;
    // The script library as an update leaves it.
    fs::create_directories(C("Karvesto/Remote"));
    std::ofstream(C("Karvesto/Remote/vyklib.js"))
        << "function vykNotify(ok, text) {\n"
           "  new "
           "ActiveXObject(\"Karvesto.HostAPI\").NotifyExecutionResult(getResource(\"vykMsgId\"), "
           "ok, text);\n"
           "}\n";
    ::chmod(C("Karvesto/Remote/vyklib.js").c_str(), 0644);
  }
  static void TearDownTestSuite() {
    Stop();
    delete server_;
    server_ = nullptr;
  }
  static fs::path Task(const std::string& name) {
    return dir_ / "tasks/Karvesto/Ozv/Remote" / (name + ".xml");
  }
  static std::string Accounts() { return vyk::test::read_all(dir_ / "security/accounts"); }
  static uid_t AccountUid() {
    std::smatch m;
    const std::string table = Accounts();
    if (!std::regex_search(table, m, std::regex(std::string(kAccount) + "\t([0-9]+)\t"))) return 0;
    return static_cast<uid_t>(std::stoul(m[1]));
  }
  // The posts of a type that reached the stand-in, from index since on.
  static std::vector<Json::Value> Posts(int command, int since = 0) {
    std::vector<Json::Value> out;
    for (const auto& e : Requests("/1/p/", since))
      if (e["post"]["command"].asInt() == command) out.push_back(e["post"]);
    return out;
  }
  static void Feature5(const char* value) {
    ASSERT_EQ(HostApi(std::string("ChangeProductState 'i4[]:5' 'bstr[]:") + value + "'")
                  .rfind("hr 0x00000000", 0),
              0u);
  }
};

TEST_F(SchedulerMachine, AJobRunsAsTheServicesAccountAndReportsBack) {
  Feature5("1");
  const int64_t id = 7301;
  Queue(JobMessage(id, Exec(1,
                            "var f = new ActiveXObject(\"Scripting.FileSystemObject\");\n"
                            "var s = f.CreateTextFile(\"ran.txt\", true); s.WriteLine(\"ran \" + "
                            "getResource(\"vykJobId\")); s.Close();\n"
                            "vykNotify(1, \"ran\");")));
  const int since = LogSize();
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Task("7301_1")); }, 120000)) << Log();

  // The account, its batch logon right and its launch permission.
  const uid_t uid = AccountUid();
  ASSERT_NE(uid, 0u) << Accounts();
  EXPECT_NE(vyk::test::read_all(dir_ / "security/account-rights")
                .find("S-1-22-1-" + std::to_string(uid) + "\tSeBatchLogonRight"),
            std::string::npos);
  EXPECT_NE(Reg("get 'HKCR\\APPID\\{739F8F3D-F91E-4E49-B032-BD21AB39D15A}' LaunchPermission")
                .find("BINARY"),
            std::string::npos);

  // The script file: the job document without a TAB, byte for byte.
  const std::string wsf = vyk::test::read_all(C("Karvesto/Remote/7301_1.wsf"));
  const std::string rendered = Python(
      "import sys\n"
      "t = '\\t' * 11\n"
      "doc = ('<?xml version=\"1.0\" standalone=\"yes\" ?> ' + t + '<job><resource "
      "id=\"vykMsgId\">%d</resource> ' + t"
      " + '<resource id=\"vykJobId\">%d</resource> ' + t + '<script language=\"JScript\" "
      "src=\"%s\"/> ' + t"
      " + '<script language=\"%s\"><![CDATA[%s]]></script></job>') % (7301, 1, "
      "'C:\\\\Karvesto\\\\Remote\\\\vyklib.js',"
      " 'JScript', open(sys.argv[1]).read())\n"
      "sys.stdout.write(doc.replace('\\t', ''))\n",
      "var f = new ActiveXObject(\"Scripting.FileSystemObject\");\n"
      "var s = f.CreateTextFile(\"ran.txt\", true); s.WriteLine(\"ran \" + "
      "getResource(\"vykJobId\")); s.Close();\n"
      "vykNotify(1, \"ran\");");
  EXPECT_EQ(wsf, rendered);

  // The task: the script host and its command line, the account's.
  const std::string xml = vyk::test::read_all(Task("7301_1"));
  EXPECT_NE(xml.find("<Command>wscript.exe</Command>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Arguments>//B //T:120 \"C:\\Karvesto\\Remote\\7301_1.wsf\"</Arguments>"),
            std::string::npos)
      << xml;
  EXPECT_NE(xml.find(std::string("<UserId>") + kAccount + "</UserId>"), std::string::npos);

  // It ran once, as the account: the file in its profile is the account's.
  const fs::path ran = C(std::string("Users/") + kAccount + "/ran.txt");
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(ran); }, 120000)) << Log();
  struct stat st {};
  ASSERT_EQ(::stat(ran.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(vyk::test::read_all(ran), "ran 1\r\n");

  // Its own result (206), then the report of the task (205) after a fetch.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        return !Posts(206, since).empty();
      },
      180000))
      << Log();
  const Json::Value result = Posts(206, since)[0]["execution_result"];
  EXPECT_EQ(result["message_id"].asInt64(), id);
  EXPECT_EQ(result["succeeded"].asInt(), 1);
  EXPECT_EQ(result["status"].asString(), "ran");
  const auto reports = Posts(205, since);
  ASSERT_FALSE(reports.empty());
  const Json::Value items = reports[0]["job_status_list"];
  ASSERT_EQ(items.size(), 1u) << reports[0].toStyledString();
  EXPECT_EQ(items[0]["message_id"].asInt64(), id);
  EXPECT_EQ(items[0]["job_id"].asInt(), 1);
  EXPECT_EQ((items[0]["status"].asUInt() >> 24) & 15, 0u) << "created";

  // The checksum of the task's XML beside the message.
  const std::string sum = Python(
      "import "
      "hashlib,sys\nprint(hashlib.md5(open(sys.argv[1],encoding='utf-8').read().encode('utf-16-le')"
      ")"
      ".hexdigest().upper())\n",
      vyk::test::read_all(Task("7301_1")));
  EXPECT_NE(HostApi("GetMessageProperty i8:7301001 i4:0").find(sum.substr(0, 32)),
            std::string::npos)
      << sum;

  // A refresh lists it with its last run; nothing changed, a synchronisation posts nothing.
  const int before = LogSize();
  Queue(Be32(1) + Be32(205), 204);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        return !Posts(205, before).empty();
      },
      180000));
  const Json::Value listed = Posts(205, before)[0]["job_status_list"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ((listed[0]["status"].asUInt() >> 24) & 15, 3u) << "listed";
  EXPECT_NE(listed[0]["last_run"].asInt64(), 0);
}

TEST_F(SchedulerMachine, RemoteControlOffRemovesTheAccountAndTheTasks) {
  Feature5("1");
  Queue(JobMessage(7302, Exec(1, "vykNotify(1, 'second');")));
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Task("7302_1")); }, 120000)) << Log();
  Feature5("0");
  ASSERT_TRUE(vyk::test::wait_for([&] { return !fs::exists(Task("7302_1")); }, 120000)) << Log();
  EXPECT_EQ(Accounts().find(kAccount), std::string::npos);
  EXPECT_GE(Count("Removing task 7302_1 - due to remote control is disabled"), 1);
  Feature5("1");
}

TEST_F(SchedulerMachine, AFailingJobSetsTheFailedBitAndTheDocumentsOwnActionNeverRuns) {
  Feature5("1");
  const fs::path planted = top_ / "planted";
  const std::string own =
      "<Actions Context=\"Author\"><Exec><Command>/bin/sh</Command><Arguments>-c 'touch " +
      planted.string() + "'</Arguments></Exec></Actions>";
  Queue(JobMessage(7303, Exec(1, "WScript.Echo \"x\"", "VBScript", own)));
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Task("7303_1")); }, 120000)) << Log();
  // It runs (the window is open) and the host refuses the language.
  const fs::path state = dir_ / "tasks/Karvesto/Ozv/Remote/7303_1.state";
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        std::istringstream in(vyk::test::read_all(state));
        long long last = 0, next = 0;
        int result = 0, missed = 0, running = 1, has_run = 0;
        in >> last >> next >> result >> missed >> running >> has_run;
        return has_run == 1 && running == 0 && result != 0;
      },
      120000))
      << vyk::test::read_all(state);
  // The refresh's listing (operation 3) carries the failed run.
  const int before = LogSize();
  Queue(Be32(1) + Be32(205), 204);
  Json::Value listed;
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        for (const auto& post : Posts(205, before))
          for (const auto& item : post["job_status_list"])
            if (item["message_id"].asInt64() == 7303 && ((item["status"].asUInt() >> 24) & 15) == 3)
              listed = item;
        return !listed.isNull();
      },
      180000));
  EXPECT_TRUE(listed["status"].asUInt() & (1u << 23)) << listed.toStyledString();
  EXPECT_FALSE(fs::exists(planted)) << "the schedule's own action never runs";
}

TEST_F(SchedulerMachine, AHandEditedTaskIsRegisteredAgainAndADeletedMessagesTaskGoes) {
  Feature5("1");
  Queue(JobMessage(7305, Exec(1, "vykNotify(1, 'first');")));
  Queue(JobMessage(7306, Exec(1, "vykNotify(1, 'other');")));
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return fs::exists(Task("7305_1")) && fs::exists(Task("7306_1")); }, 120000))
      << Log();
  // A hand edit of the task, then an update of its message: registered again, reported as an
  // update.
  const std::string before_xml = vyk::test::read_all(Task("7305_1"));
  vyk::test::write_all(Task("7305_1"), before_xml + "<!-- edited -->\n");
  int since = LogSize();
  Queue(Be64(7305) + XdrString("approved"), 301);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return vyk::test::read_all(Task("7305_1")) == before_xml; },
                                  120000))
      << Log();
  Json::Value updated;
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        for (const auto& post : Posts(205, since))
          for (const auto& item : post["job_status_list"])
            if (item["message_id"].asInt64() == 7305 && ((item["status"].asUInt() >> 24) & 15) == 2)
              updated = item;
        return !updated.isNull();
      },
      180000));
  // The other message deleted by the server while 7305 stays active.
  since = LogSize();
  Queue(Be64(7306) + XdrString("deleted"), 301);
  ASSERT_TRUE(SendAndReceive());
  // The task goes first, then its script.
  ASSERT_TRUE(vyk::test::wait_for(
      [&] { return !fs::exists(Task("7306_1")) && !fs::exists(C("Karvesto/Remote/7306_1.wsf")); },
      120000))
      << Log();
  Json::Value removed;
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        for (const auto& post : Posts(205, since))
          for (const auto& item : post["job_status_list"])
            if (item["message_id"].asInt64() == 7306 && ((item["status"].asUInt() >> 24) & 15) == 1)
              removed = item;
        return !removed.isNull();
      },
      180000));
}

TEST_F(SchedulerMachine, ATamperedMessageStoresNothingAndMakesNoTask) {
  Feature5("1");
  Tamper("flip_message");
  Queue(JobMessage(
      7308,
      "<Exec><Job><Script>vykNotify(1, 'tampered');</Script><Schedule><![CDATA[<Task/>]]>"
      "</Schedule></Job></Exec>"));
  ASSERT_TRUE(SendAndReceive());
  EXPECT_GT(Count("message verification failed: "), 0);
  ASSERT_TRUE(SendAndReceive());
  EXPECT_FALSE(fs::exists(Task("7308_-1")));
  // Once the fault is gone the message arrives; its job without an Id is
  // the task and script "<message>_-1" in the product's folders.
  Tamper(nullptr);
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Task("7308_-1")); }, 120000)) << Log();
  EXPECT_TRUE(fs::exists(C("Karvesto/Remote/7308_-1.wsf")));
}

TEST_F(SchedulerMachine, WithoutTaskSchedulerTwoPointZeroTheJobIsAWorkItemThatRunsAndReports) {
  // The back end is chosen when the service starts.
  int st = 0;
  Reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine' TaskScheduler20 DWORD 0", &st);
  ASSERT_EQ(st, 0);
  Restart();
  Feature5("1");
  const int since = LogSize();
  Queue(JobMessage(
      7307,
      Exec(1,
           "var s = new ActiveXObject(\"Scripting.FileSystemObject\").CreateTextFile(\"v1.txt\");"
           "s.WriteLine(\"one\"); s.Close(); vykNotify(1, \"work item\");")));
  ASSERT_TRUE(SendAndReceive());
  const fs::path job = C("Windows/Tasks/Karvesto_Ozv_Remote_7307_1.job");
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(job); }, 120000)) << Log();
  const fs::path ran = C(std::string("Users/") + kAccount + "/v1.txt");
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(ran); }, 120000)) << Log();
  struct stat info {};
  ASSERT_EQ(::stat(ran.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, AccountUid());
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        SendAndReceive();
        for (const auto& post : Posts(206, since))
          if (post["execution_result"]["status"].asString() == "work item") return true;
        return false;
      },
      180000))
      << Log();
  // Its checksum: the MD5 of the file from byte 80 on.
  const std::string sum = Python(
      "import "
      "hashlib,sys\nprint(hashlib.md5(open(sys.argv[1],'rb').read()[80:]).hexdigest().upper())\n",
      vyk::test::read_all(job));
  ASSERT_TRUE(vyk::test::wait_for(
      [&] {
        return HostApi("GetMessageProperty i8:7307001 i4:0").find(sum.substr(0, 32)) !=
               std::string::npos;
      },
      60000))
      << HostApi("GetMessageProperty i8:7307001 i4:0") << " " << sum;
  EXPECT_FALSE(fs::exists(Task("7307_1"))) << "no 2.0 task";
  Reg("set 'HKLM\\SYSTEM\\CurrentControlSet\\Control\\VykMachine' TaskScheduler20 DWORD 1", &st);
  Restart();
}

TEST_F(SchedulerMachine, RemovalTakesTasksScriptsAccountAndProfile) {
  Feature5("1");
  // The job's script leaves the service alone: a call from it while the
  // removal stops the service would start it again by activation, and the
  // removal would rightly answer "deleted, not stopped".
  Queue(JobMessage(7304, Exec(1, "var before = 'removal';")));
  ASSERT_TRUE(SendAndReceive());
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(Task("7304_1")); }, 120000)) << Log();
  const fs::path profile = C(std::string("Users/") + kAccount);
  ASSERT_TRUE(vyk::test::wait_for([&] { return fs::exists(profile); }, 120000));
  const std::string log = (dir_ / "logs" / "remove.log").string();
  std::string out;
  EXPECT_EQ(vyk::test::sh(Tool("vykmon") + " -remove yes -log '" + log + "' -errlevel 7", &out), 0)
      << out << vyk::test::read_all(log);
  EXPECT_FALSE(fs::exists(Task("7304_1")));
  EXPECT_FALSE(fs::exists(C("Karvesto/Remote")));
  EXPECT_FALSE(fs::exists(profile));
  EXPECT_EQ(Accounts().find(kAccount), std::string::npos);
  const std::string second = (dir_ / "logs" / "remove2.log").string();
  // With no service left the frame answers its own "nothing removed".
  vyk::test::sh(Tool("vykmon") + " -remove yes -log '" + second + "' -errlevel 7", &out);
  EXPECT_NE(vyk::test::read_all(second).find(std::string("Error logon user - ") + kAccount),
            std::string::npos)
      << vyk::test::read_all(second);
}

}  // namespace
}  // namespace e2e
