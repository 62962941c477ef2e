/*
 * Drives the logic behind the ticket list, new ticket, feedback and conversation pages with
 * recorded services and no back end. A test scripts the answers it cares about, calls the logic as
 * the page would, and compares the recorded calls, toasts, dialogs and route changes with exact
 * lists. A call without a scripted answer succeeds. Delays pass by advancing clock_, so time
 * limits are checked to the millisecond without waiting.
 */
#include <ctime>

#include "page/support/report_details_logic.hpp"
#include "page/support/report_logic.hpp"
#include "page/support/work_ticket.hpp"
#include "support_fixture.hpp"

namespace appcore::page::testing {
namespace {

// Initialising this constant registers the environment before the tests start. GoogleTest takes
// ownership of the object, so it is not deleted here.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using std::chrono::milliseconds;

// Builds one ticket as the back end lists it. A read status of "0" marks it unread; the default
// "1" does not.
Json ticket(std::int64_t id, const char* text, const char* status, const char* read = "1") {
  return {{"orderId", id},          {"feedbackContent", text}, {"orderStatus", status},
          {"userReadStatus", read}, {"createTimestamp", 1000}, {"images", Json::array()}};
}

// Collects one column of the rows as text: booleans become "true" or "false". A missing key gives
// an empty string, so absence has to be tested with contains().
std::vector<std::string> field(const QVariantList& rows, const char* key) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.toMap().value(key).toString().toStdString());
  return out;
}

// std::tm counts years from 1900 and months from 0, so January 2024 is stored as 124 and 0. Going
// through local time makes the expected names hold in any time zone.
std::chrono::system_clock::time_point localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm local{};
  local.tm_year = y - 1900;
  local.tm_mon = mo - 1;
  local.tm_mday = d;
  local.tm_hour = h;
  local.tm_min = mi;
  local.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving applies at that date.
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// ---- ticket list

class TicketListTest : public SupportFixture {};

// A refused query is handled like an empty list: the built-in help rows still appear, the loading
// indicator is dismissed and no toast is shown.
TEST_F(TicketListTest, NoTicketsGivesTheTwoClosedHelpRows) {
  script("queryList", refused("500", "down"));
  ReportRecordListLogic logic;
  run(logic.queryWorkList());
  const auto rows = logic.workList();
  EXPECT_EQ(field(rows, "type"), (std::vector<std::string>{"howToConnect", "howToSelectLocation"}));
  EXPECT_EQ(field(rows, "feedbackContent"),
            (std::vector<std::string>{"howToConnect", "howToSelectLocation"}));
  EXPECT_EQ(field(rows, "statusText"), (std::vector<std::string>{"closed", "closed"}));
  EXPECT_EQ(field(rows, "statusColor"), (std::vector<std::string>{"#FF6DB784", "#FF6DB784"}));
  EXPECT_EQ(field(rows, "unread"), (std::vector<std::string>{"false", "false"}));
  EXPECT_EQ(ui, (std::vector<std::string>{"loading", "dismiss"}));
  EXPECT_TRUE(toasts.empty());
}

TEST_F(TicketListTest, StatusTableUnreadMarkAndBackEndOrder) {
  // Covers each known status and an unknown one: "9" must give an empty text and white. Ticket 2
  // has an empty read status, which does not count as unread; only "0" does.
  script("queryList",
         ok(Json::array({ticket(1, "a", "1", "0"), ticket(2, "b", "2", ""), ticket(3, "c", "3"),
                         ticket(4, "d", "4"), ticket(5, "e", "9")})));
  ReportRecordListLogic logic;
  run(logic.queryWorkList());
  const auto rows = logic.workList();
  // Five tickets plus the two help rows, which come after the back end's entries.
  ASSERT_EQ(rows.size(), 7);
  EXPECT_EQ(
      field(rows, "feedbackContent"),
      (std::vector<std::string>{"a", "b", "c", "d", "e", "howToConnect", "howToSelectLocation"}));
  EXPECT_EQ(
      field(rows, "statusText"),
      (std::vector<std::string>{"open", "closed", "progress", "progress", "", "closed", "closed"}));
  EXPECT_EQ(field(rows, "statusColor"),
            (std::vector<std::string>{"#FF78C1F3", "#FF6DB784", "#FFEB6B40", "#FFEB6B40",
                                      "#FFFFFFFF", "#FF6DB784", "#FF6DB784"}));
  EXPECT_EQ(field(rows, "unread"), (std::vector<std::string>{"true", "false", "false", "false",
                                                             "false", "false", "false"}));
  // Back-end entries carry no "type", so the conversation loads them.
  EXPECT_FALSE(rows[0].toMap().contains("type"));
}

TEST_F(TicketListTest, EveryReturnReloadsWithTheIndicator) {
  ReportRecordListLogic logic;
  run(logic.queryWorkList());
  run(logic.clickAdd());
  // With no tickets in the answer the list holds only the help rows, so index 1 is the second of
  // them.
  run(logic.clickItem(1));
  EXPECT_EQ(pushes, (std::vector<std::string>{"/reportProblem", "/reportDetails"}));
  EXPECT_EQ(pushArguments.toMap().value("workTicket").toMap().value("type").toString(),
            QStringLiteral("howToSelectLocation"));
  // One query for the first load and one after each return from the two pushed pages.
  EXPECT_EQ(count("queryList"), 3);
  EXPECT_EQ(loadingShown, 3);
  EXPECT_EQ(loadingDismissed, 3);
}

// ---- new ticket

class NewTicketTest : public SupportFixture {
 protected:
  // Returns file URLs and not plain paths, so the logic has to turn them into local paths before
  // the upload; the recorded calls then show names such as shot1.png.
  QStringList pictures(int n) {
    QStringList out;
    for (int i = 1; i <= n; ++i) {
      const auto path = folder_ / ("shot" + std::to_string(i) + ".png");
      std::ofstream(path) << "png";
      out.append(QUrl::fromLocalFile(QString::fromStdString(path.string())).toString());
    }
    return out;
  }
};

// The text is two spaces, which is not empty and is sent as it stands. The zip must be deleted
// after success and after refusal alike.
TEST_F(NewTicketTest, ZeroAndFourImagesNoZipLeftEitherWay) {
  signInUser();
  struct Case {
    int images;
    NetResponse answer;
    std::string tail;
    bool success;
  };
  for (const Case& c :
       {Case{0, ok(), "", true}, Case{4, ok(), " shot1.png shot2.png shot3.png shot4.png", true},
        Case{1, refused("500", "upload failed"), " shot1.png", false}}) {
    // All cases share one fixture, so the recorders are emptied before each; otherwise the counts
    // below would include earlier cases.
    calls.clear();
    toasts.clear();
    backs.clear();
    zips.clear();
    reports.clear();
    script("create", c.answer);
    ReportProblemLogic logic;
    run(logic.submit("  ", pictures(c.images)));
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(zips.size(), 1u);
    EXPECT_EQ(calls[0], "create [  ] a@b.cd " + zips[0].filename().string() + " 7" + c.tail);
    // Together with the next check this pins the zip's lifetime: present while the ticket is being
    // sent, gone afterwards.
    EXPECT_TRUE(zipSeen);
    EXPECT_FALSE(std::filesystem::exists(zips[0]));
    EXPECT_TRUE(logic.idle());
    EXPECT_EQ(ui.back(), "dismiss tagCreateWorkTicket");
    if (c.success) {
      EXPECT_EQ(toasts, (std::vector<std::string>{"submitSuccess"}));
      EXPECT_EQ(backs.size(), 1u);
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(toasts, (std::vector<std::string>{"upload failed"}));
      EXPECT_TRUE(backs.empty());
      EXPECT_EQ(reports, (std::vector<std::string>{"ticket_submit_failed upload failed"}));
    }
  }
}

// The check comes before any work, so neither a zip nor the loading indicator appears.
TEST_F(NewTicketTest, EmptyTextRefusedWithoutZip) {
  ReportProblemLogic logic;
  run(logic.submit("", {}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"feedbackContentEmpty"}));
  EXPECT_TRUE(zips.empty());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(loadingShown, 0);
}

TEST_F(NewTicketTest, PressesDuringASubmissionAreIgnored) {
  auto& create = SupportServices::shared().create;
  // Replaces the recorder with a call that stays open for a second of test time, which leaves room
  // for further presses. TearDown restores the services.
  create = [this](std::string, std::string, std::filesystem::path, Paths, std::int64_t) -> ApiCall {
    calls.push_back("create");
    co_await router::Scheduler::current().sleep(milliseconds(1000));
    co_return ok();
  };
  ReportProblemLogic logic;
  // runSubmit returns while the submission is still suspended, so the logic is busy when the next
  // lines press again.
  logic.runSubmit("x", {});
  EXPECT_FALSE(logic.idle());
  logic.runSubmit("x", {});
  logic.runSubmit("y", {});
  clock_->advance(milliseconds(1000));
  // The extra presses are dropped and not queued: one call and one zip remain after the first
  // submission has finished.
  EXPECT_EQ(calls, (std::vector<std::string>{"create"}));
  EXPECT_EQ(zips.size(), 1u);
  EXPECT_TRUE(logic.idle());
}

// Each part after the year is padded to two digits: month 1, day 5 and 9:03:07 give
// 01-05_09-03-07.
TEST_F(NewTicketTest, ZipNameFromTheLocalClockWithoutLeadingZeros) {
  EXPECT_EQ(logsZipName(localTime(2024, 1, 5, 9, 3, 7)), "logs_2024-01-05_09-03-07.zip");
  EXPECT_EQ(logsZipName(localTime(2023, 12, 25, 23, 59, 10)), "logs_2023-12-25_23-59-10.zip");
  // The name is derived from the wall clock during submit, so the time has to be set first.
  wallNow = localTime(2024, 1, 5, 9, 3, 7);
  ReportProblemLogic logic;
  run(logic.submit("x", {}));
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_EQ(zips[0].filename(), "logs_2024-01-05_09-03-07.zip");
  // No user record: the e-mail goes empty.
  EXPECT_EQ(calls[0], "create [x]  logs_2024-01-05_09-03-07.zip 7");
}

// ---- feedback

class FeedbackTest : public SupportFixture {};

// The address is taken from the user record in onReady, so a page opened before sign-in stays
// empty.
TEST_F(FeedbackTest, EmailFilledInFromTheUser) {
  FeedbackLogic none;
  none.onReady();
  EXPECT_EQ(none.email().toStdString(), "");
  signInUser();
  FeedbackLogic logic;
  logic.onReady();
  EXPECT_EQ(logic.email().toStdString(), "a@b.cd");
}

// A null toast marks input that must pass. An empty address gets emailEmpty and not emailInvalid,
// so that check comes before the format check. The format needs a dot in a domain name and refuses
// spaces, but accepts an IP address in brackets.
TEST_F(FeedbackTest, ChecksInOrder) {
  struct Case {
    const char* content;
    const char* email;
    const char* toast;
  };
  for (const Case& c : {Case{"", "a@b.cd", "feedbackContentEmpty"}, Case{"x", "", "emailEmpty"},
                        Case{"x", "a@bcd", "emailInvalid"}, Case{"x", "a b@c.de", "emailInvalid"},
                        Case{"x", "a@[10.0.0.1]", nullptr}}) {
    toasts.clear();
    FeedbackLogic logic;
    logic.setContent(c.content);
    logic.setEmail(c.email);
    EXPECT_EQ(logic.verify(), c.toast == nullptr) << c.email;
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{})
        << c.email;
  }
}

// The name is made once and used for both calls, so the feedback can be matched with its logs even
// if the clock moves in between.
TEST_F(FeedbackTest, BothCallsUnderOneNameThenTheDialog) {
  wallNow = localTime(2024, 1, 5, 9, 3, 7);
  FeedbackLogic logic;
  logic.setContent("slow");
  logic.setEmail("a@b.cd");
  run(logic.submit());
  EXPECT_EQ(calls, (std::vector<std::string>{"feedback a@b.cd [slow] logs_2024-01-05_09-03-07.zip",
                                             "reportLogs logs_2024-01-05_09-03-07.zip"}));
  EXPECT_EQ(dialogs, (std::vector<std::string>{"submitSuccess +icon"}));
  ASSERT_TRUE(dialogPressed);
  // The page goes back when the dialog's button is pressed, not when the dialog opens.
  dialogPressed();
  EXPECT_EQ(backs.size(), 1u);
}

// The feedback itself succeeds here; a failure of the second call alone is enough to replace the
// dialog with its message. The loading indicator is still dismissed.
TEST_F(FeedbackTest, UploadFailureShownWithoutTheDialog) {
  script("reportLogs", refused("500", "upload refused"));
  FeedbackLogic logic;
  logic.setContent("x");
  logic.setEmail("a@b.cd");
  run(logic.submit());
  EXPECT_EQ(toasts, (std::vector<std::string>{"upload refused"}));
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(ui, (std::vector<std::string>{"loading", "dismiss"}));
}

TEST_F(FeedbackTest, CopyEmail) {
  FeedbackLogic logic;
  logic.copyEmail();
  EXPECT_EQ(clipboard, "help@example.org");
  EXPECT_EQ(toasts, (std::vector<std::string>{"emailCopied"}));
  EXPECT_EQ(logic.emailUsLine().toStdString(), "feedBackEmailUs");
}

// ---- conversation

struct Shown {
  std::string kind, text, uri;
  bool mine;
  // Lets whole conversations be compared with a single EXPECT_EQ.
  bool operator==(const Shown&) const = default;
};

// Oldest first, as the reader sees it.
std::vector<Shown> shown(const ChatMessageModel& model) {
  std::vector<Shown> out;
  const auto& messages = model.messages();
  // The model keeps the newest message at row 0, so it is walked backwards to get the reading
  // order.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const char* kind = it->kind == ChatMessage::Kind::text    ? "text"
                       : it->kind == ChatMessage::Kind::image ? "image"
                                                              : "custom";
    out.push_back({kind, it->text.toStdString(), it->uri.toStdString(),
                   it->authorId == QLatin1String("mine")});
  }
  return out;
}

// Uses the same oldest-first order as shown(), so h[0] belongs to the first message sent.
std::vector<std::string> headers(const ChatMessageModel& model) {
  std::vector<std::string> out;
  for (int row = model.count() - 1; row >= 0; --row) out.push_back(model.header(row).toStdString());
  return out;
}

class ConversationTest : public SupportFixture {
 protected:
  // Follows the page's order: arguments first, then onInit and onReady. Scripted answers do not
  // wait, so the conversation is already loaded on return. The pointer lets a test destroy the
  // logic early.
  std::unique_ptr<ReportDetailsLogic> open(QVariantMap workTicket) {
    auto logic = std::make_unique<ReportDetailsLogic>();
    logic->setArguments(QVariantMap{{"workTicket", workTicket}});
    logic->onInit();
    logic->onReady();
    return logic;
  }
  // A ticket with one text and two pictures, which makes three messages before any reply.
  QVariantMap openTicket(const char* status = "1") {
    return QVariantMap{{"orderId", qint64(42)},
                       {"feedbackContent", "it fails"},
                       {"orderStatus", status},
                       {"createTimestamp", qint64(1'700'000'000'000)},
                       {"images", QStringList{"https://x/1.png", "https://x/2.png"}}};
  }
  // Type "0" is a reply from support, and "1" is one from the user.
  static Json reply(const char* text, const char* type, std::int64_t at,
                    Json images = Json::array()) {
    return {{"replyContent", text}, {"type", type}, {"createTimestamp", at}, {"images", images}};
  }
};

TEST_F(ConversationTest, TextBeforePicturesSupportByTypeZeroGroupsAndHeaders) {
  // The ticket is sent at t and the replies follow after 30 s, 90 s and 30 min. The short gaps get
  // no new header; the last one, 28.5 minutes after "thanks", does.
  const std::int64_t t = 1'700'000'000'000;
  script("queryDesc",
         ok(Json::array({reply("look", "0", t + 30'000, Json::array({"https://x/3.png"})),
                         reply("thanks", "1", t + 60'000 + 30'000),
                         reply("later", "0", t + 2 * 900'000)})));
  auto logic = open(openTicket());
  EXPECT_EQ(calls, (std::vector<std::string>{"queryDesc 42"}));
  EXPECT_EQ(shown(logic->model()), (std::vector<Shown>{{"text", "it fails", "", true},
                                                       {"image", "", "https://x/1.png", true},
                                                       {"image", "", "https://x/2.png", true},
                                                       {"text", "look", "", false},
                                                       {"image", "", "https://x/3.png", false},
                                                       {"text", "thanks", "", true},
                                                       {"text", "later", "", false}}));
  const auto h = headers(logic->model());
  EXPECT_FALSE(h[0].empty());
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(h[i].empty()) << i;
  EXPECT_FALSE(h[6].empty());
  // Only the length is compared, 19 characters, because the text depends on the local time zone.
  EXPECT_EQ(h[6].size(), std::string("yyyy-MM-dd HH:mm:ss").size());
  // The user's first three rows are one group; support's two rows another.
  const auto& m = logic->model();
  // With seven messages, row 6 is the oldest. Rows 6, 5 and 4 are the user's and rows 3 and 2 are
  // support's, so the group breaks between 4 and 3.
  const int n = m.count();
  EXPECT_TRUE(m.sameGroup(n - 2, n - 1));
  EXPECT_TRUE(m.sameGroup(n - 3, n - 2));
  EXPECT_FALSE(m.sameGroup(n - 4, n - 3));
  EXPECT_TRUE(m.sameGroup(n - 5, n - 4));
}

// A ticket with a type is a built-in topic: its answer pictures are put together from the download
// host, and no query is sent.
TEST_F(ConversationTest, HelpTopicWithoutRequest) {
  auto logic = open(QVariantMap{{"type", "howToSelectLocation"},
                                {"feedbackContent", "How to choose a line?"},
                                {"orderStatus", "2"},
                                {"createTimestamp", qint64(WorkTicket::kHelpTime)}});
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(logic->isClose());
  EXPECT_EQ(
      shown(logic->model()),
      (std::vector<Shown>{{"text", "How to choose a line?", "", true},
                          {"image", "", "https://dl.example.org/faq/chooseline1.png", false},
                          {"image", "", "https://dl.example.org/faq/chooseline2.png", false},
                          {"image", "", "https://dl.example.org/faq/chooseline3.png", false}}));
  const auto h = headers(logic->model());
  EXPECT_EQ(h[0], QDateTime::fromMSecsSinceEpoch(WorkTicket::kHelpTime)
                      .toLocalTime()
                      .toString("yyyy-MM-dd HH:mm:ss")
                      .toStdString());
  EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const auto& x) { return !x.empty(); }), 1);
  // Twice the prompt's delay passes, and no message may be added to a help topic.
  clock_->advance(milliseconds(10'000));
  EXPECT_EQ(logic->model().count(), 4);
}

// The prompt needs both a ticket that is not closed and a last reply from support. Status "1" with
// the user's own reply fails the second condition, and status "2" fails the first.
TEST_F(ConversationTest, PromptAfterFiveSecondsOnlyForAnOpenAnsweredTicket) {
  struct Case {
    const char* status;
    const char* replyType;
    bool prompt;
  };
  for (const Case& c :
       {Case{"1", "0", true}, Case{"3", "0", true}, Case{"1", "1", false}, Case{"2", "0", false}}) {
    script("queryDesc", ok(Json::array({reply("r", c.replyType, 1)})));
    auto logic = open(openTicket(c.status));
    // Stops one millisecond before the five-second limit, so the next step lands exactly on it.
    clock_->advance(milliseconds(4999));
    EXPECT_NE(logic->model().messages().front().id, QStringLiteral("finish"));
    clock_->advance(milliseconds(1));
    EXPECT_EQ(logic->model().messages().front().id == QStringLiteral("finish"), c.prompt)
        << c.status << " " << c.replyType;
  }
}

TEST_F(ConversationTest, ReloadReschedulesLeavingCancels) {
  script("queryDesc", ok(Json::array({reply("r", "0", 1)})));
  script("queryDesc", ok(Json::array({reply("r", "0", 1)})));
  auto logic = open(openTicket());
  // The first prompt would be due at 5000 ms. The reload at 3000 moves it to 8000, so it is still
  // missing at 6000 and appears at 8000.
  clock_->advance(milliseconds(3000));
  run(logic->queryWorkDetails());
  clock_->advance(milliseconds(3000));
  EXPECT_NE(logic->model().messages().front().id, QStringLiteral("finish"));
  clock_->advance(milliseconds(2000));
  EXPECT_EQ(logic->model().messages().front().id, QStringLiteral("finish"));
  const int prompts =
      std::count_if(logic->model().messages().begin(), logic->model().messages().end(),
                    [](const auto& m) { return m.id == "finish"; });
  // A first timer that survived the reload would have added a second prompt.
  EXPECT_EQ(prompts, 1);

  script("queryDesc", ok(Json::array({reply("r", "0", 1)})));
  auto leaving = open(openTicket());
  EXPECT_TRUE(leaving->promptPending());
  leaving->onClose();
  leaving.reset();
  // onClose has to cancel the timer, because the logic is destroyed right after it. Advancing the
  // clock below would otherwise run a callback on a destroyed object.
  EXPECT_EQ(clock_->pending(), 0u);
  clock_->advance(milliseconds(10'000));
}

// The ticket's text and two pictures come from the page arguments, so they are shown even when the
// replies cannot be loaded. Without a reply from support no prompt is scheduled.
TEST_F(ConversationTest, FailedQueryShowsTheTicketAloneAndNoPrompt) {
  script("queryDesc", refused("500", "gone"));
  auto logic = open(openTicket());
  EXPECT_EQ(toasts, (std::vector<std::string>{"gone"}));
  EXPECT_EQ(logic->model().count(), 3);
  EXPECT_FALSE(logic->promptPending());
}

TEST_F(ConversationTest, SendRules) {
  auto logic = open(openTicket());
  // Opening the ticket has already sent a query, so the calls are cleared to leave only what
  // sending causes.
  calls.clear();
  // Nothing to send.
  run(logic->clickSend());
  EXPECT_TRUE(calls.empty());
  // A picture-only reply goes with empty content and reloads.
  logic->addImage("/tmp/a.png");
  run(logic->clickSend());
  EXPECT_EQ(calls, (std::vector<std::string>{"reply [] 42 a.png", "queryDesc 42"}));
  EXPECT_TRUE(logic->pickedImages().isEmpty());
  // A failed reply clears the text and keeps the pictures; no reload.
  calls.clear();
  script("reply", refused("500", "no"));
  logic->addImage("/tmp/b.png");
  logic->setReplyText("hi");
  run(logic->clickSend());
  EXPECT_EQ(calls, (std::vector<std::string>{"reply [hi] 42 b.png"}));
  EXPECT_EQ(toasts.back(), "no");
  EXPECT_EQ(logic->replyText().toStdString(), "");
  EXPECT_EQ(logic->pickedImages(), QStringList{"/tmp/b.png"});
  // A failed reply releases the send lock, so the kept picture can be sent again.
  EXPECT_TRUE(logic->sendAllowed());
}

TEST_F(ConversationTest, SendsDuringAReplyAreIgnored) {
  auto logic = open(openTicket());
  calls.clear();
  // Replaced after the ticket is open. The 100 ms of test time keep the first reply under way
  // while the second press arrives.
  SupportServices::shared().reply = [this](std::string, std::int64_t, Paths) -> ApiCall {
    calls.push_back("reply");
    co_await router::Scheduler::current().sleep(milliseconds(100));
    co_return ok();
  };
  logic->setReplyText("a");
  logic->runClickSend();
  EXPECT_FALSE(logic->sendAllowed());
  logic->runClickSend();
  clock_->advance(milliseconds(100));
  EXPECT_EQ(count("reply"), 1);
  EXPECT_TRUE(logic->sendAllowed());
}

TEST_F(ConversationTest, ConfirmedCloseReturnsFailedCloseStays) {
  auto logic = open(openTicket());
  script("close", refused("500", "busy"));
  // Only opens the question; the close call is sent when confirm() runs.
  logic->clickFinish();
  ASSERT_EQ(dialogs, (std::vector<std::string>{"closeProblemConfirm"}));
  confirm();
  EXPECT_EQ(toasts.back(), "busy");
  EXPECT_TRUE(backs.empty());
  // Just one refusal was scripted, so this second attempt succeeds. Only then does the page go
  // back, which is why a single return is expected for two close calls.
  logic->clickFinish();
  confirm();
  EXPECT_EQ(count("close"), 2);
  EXPECT_EQ(toasts.back(), "submitSuccess");
  EXPECT_EQ(backs.size(), 1u);
}

// Unlike sending from the conversation, this page needs a text even when a picture is attached. A
// successful reply leaves the page.
TEST_F(ConversationTest, ReplyPageRefusesAnEmptyText) {
  ReplyProblemLogic logic;
  logic.setArguments(QVariantMap{{"workTicket", openTicket()}});
  logic.onInit();
  run(logic.reply("", {"/tmp/a.png"}));
  EXPECT_EQ(toasts, (std::vector<std::string>{"feedbackContentEmpty"}));
  EXPECT_TRUE(calls.empty());
  run(logic.reply("ok", {}));
  EXPECT_EQ(calls, (std::vector<std::string>{"reply [ok] 42"}));
  EXPECT_EQ(backs.size(), 1u);
}

}  // namespace
}  // namespace appcore::page::testing
