/*
 * Covers signing in, from a callback URL or an e-mail form to the stored user record. The common
 * path exchanges a base token through getLogicToken for the token of the session, loads the user
 * with getUserInfo, stores the record and returns to the main page. Tests enter it at different
 * points: with a ready URL, with a token or e-mail, through a waiting browser session, through a
 * window signal or through the embedded page. In the browser tests the wait is ended by deliver,
 * which resumes the sign-in within the same call, so results can be checked on the next line.
 */
#include <QUrlQuery>

#include "account_fixture.hpp"
#include "page/login/email_check.hpp"
#include "page/login/login_logic.hpp"
#include "page/login/login_utils.hpp"
#include "page/login/sign_in_logic.hpp"
#include "page/login/web_auth_session.hpp"
#include "router/detach.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page::testing {
namespace {

// The pointer exists only so that the registration runs during static initialisation, before the
// tests start. GoogleTest owns the environment and deletes it.
const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using appcore::testing::await;
using config::LocalStorage;
using config::StorageKeys;
using tools::EncryptUtils;

// Holds no token on purpose: the token found in the stored record must then come from the
// exchange.
const Json kUser = {{"uuid", "u-1"}, {"email", "a@b.cd"}, {"pwdIsNull", false}};

class LoginTest : public AccountFixture {
 protected:
  // The happy answers of one web sign-in.
  void scriptSignIn(const std::string& token = "D") {
    // Two calls need two answers, one for the exchange and one for the user record. The e-mail
    // path makes a signIn call first, which its tests script themselves.
    script("getLogicToken", ok({{"token", token}, {"deviceCode", "dev-1"}}));
    script("getUserInfo", ok(kUser));
  }
  // Counts the success toasts, so a test can tell one sign-in from a repeated one, which a
  // signed-in state alone would not show.
  int successes() const {
    return static_cast<int>(std::count(toasts.begin(), toasts.end(), "signSuccess"));
  }
};

TEST_F(LoginTest, PageUrlCarriesTheFourMembersInOrder) {
  // An empty locale must turn into en_US in the page's data, while a set one is passed on
  // unchanged.
  for (const std::string language : {"", "ja_JP"}) {
    locale = language;
    const QUrl url(LoginUtils::getUrl("zyvraofficial"));
    EXPECT_EQ(url.toString(QUrl::RemoveQuery).toStdString(), "https://127.0.0.1:9/signin");
    // The percent escapes have to be undone first, as the decryption needs the plain Base64 text.
    const QString code = QUrlQuery(url).queryItemValue("code", QUrl::FullyDecoded);
    // The raw query escapes the Base64 signs.
    EXPECT_FALSE(url.query(QUrl::FullyEncoded).contains('+'));
    const Json members = Json::parse(EncryptUtils::aesDecrypt(code.toStdString()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : members.items()) keys.push_back(key);
    // The order can be checked only because Json keeps the order of insertion; a map sorted by key
    // would put clientId first.
    EXPECT_EQ(keys, (std::vector<std::string>{"scheme", "currentDate", "clientId", "language"}));
    EXPECT_EQ(members["scheme"], "zyvraofficial://");
    EXPECT_TRUE(members["currentDate"].is_number_integer());
    EXPECT_EQ(members["clientId"].get<std::string>().size(), 36u);
    EXPECT_EQ(members["language"], language.empty() ? "en_US" : language);
  }
}

// One case of the callback handling: the URL, whether a sign-in is signed in before, and what
// follows.
struct CallbackCase {
  const char* name;
  const char* url;
  bool signedIn;
  // What handleResult returns. It is false for foreign URLs as well as for those that lead to the
  // sign-in page, so the lists below tell these cases apart.
  bool result;
  // The complete list, so an empty one also asserts that the back end was not asked at all.
  std::vector<std::string> calls;
  std::vector<std::string> toasts;
  std::vector<std::string> pushes;
};

TEST_F(LoginTest, CallbacksAsATable) {
  const std::vector<CallbackCase> cases = {
      {"other host",
       "zyvraofficial://other/callback?token=B&type=google",
       false,
       false,
       {},
       {},
       {}},
      {"other path", "zyvraofficial://auth/cb?token=B&type=google", false, false, {}, {}, {}},
      {"no type", "zyvraofficial://auth/callback?token=B", false, false, {}, {}, {"/signIn"}},
      {"no token", "zyvraofficial://auth/callback?type=google", false, false, {}, {}, {"/signIn"}},
      {"signed in",
       "zyvraofficial://auth/callback?token=B&type=google",
       true,
       false,
       {},
       {"doNotSignInRepeat"},
       {}},
      {"empty token goes to the exchange",
       "zyvraofficial://auth/callback?token=&type=google",
       false,
       false,
       {"getLogicToken  google"},
       {"refused"},
       {}},
      {"any scheme",
       "other://auth/callback?token=B&type=apple",
       false,
       true,
       {"getLogicToken B apple", "getUserInfo D", "refreshMemberInfo"},
       {"signSuccess"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    toasts.clear();
    pushes.clear();
    // Set anew for each row, since a row may start signed in or end that way.
    state.signState = c.signedIn ? global::SignState::signIn() : global::SignState::signOut();
    // The row's name picks the script: one that starts with "empty" gets a refused exchange, the
    // others a full sign-in.
    if (std::string(c.name).starts_with("empty")) {
      script("getLogicToken", refused("ERR_INVALID_TOKEN", "refused"));
    } else {
      scriptSignIn();
    }
    EXPECT_EQ(await(LoginUtils::handleResult(c.url)), c.result);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(toasts, c.toasts);
    EXPECT_EQ(pushes, c.pushes);
    // Drops the answers a row did not use. The "no type" row, for example, leaves a success for
    // getLogicToken, which would be served before the refusal queued for the empty token.
    answers_.clear();
  }
}

TEST_F(LoginTest, PipelineStoresTheRecordAndClosesOnce) {
  scriptSignIn();
  EXPECT_TRUE(await(LoginUtils::handleResult("zyvraofficial://auth/callback?token=B&type=google")));
  const auto& record = config::UserUtils::userModule().value();
  ASSERT_TRUE(record);
  // The base token B from the URL was exchanged for D. The record keeps both, D as its token and B
  // as its base token.
  EXPECT_EQ(record->token.value_or(""), "D");
  EXPECT_EQ(record->baseToken.value_or(""), "B");
  EXPECT_EQ(record->loginType.value_or(""), "google");
  EXPECT_EQ(record->uuid.value_or(""), "u-1");
  EXPECT_TRUE(state.isSignIn());
  EXPECT_EQ(events, std::vector<std::string>{"user_sign_in"});
  EXPECT_EQ(userFileWrites, 1);
  EXPECT_EQ(pushConnects, 1);
  // The exact list also shows that handleResult by itself puts up no loading mark.
  EXPECT_EQ(ui, std::vector<std::string>{"popUntil /main"});
  EXPECT_EQ(successes(), 1);
}

TEST_F(LoginTest, PipelineEndsQuietlyOnMissingContent) {
  // Success without the token, and a user answer without data: false, no message.
  script("getLogicToken", ok({{"deviceCode", "dev-1"}}));
  EXPECT_FALSE(await(LoginUtils::signIn({.baseToken = "B", .type = "google"})));
  script("getLogicToken", ok({{"token", "D"}}));
  // Nothing is passed to ok, so the answer is a success whose body has no data key.
  script("getUserInfo", ok());
  EXPECT_FALSE(await(LoginUtils::signIn({.baseToken = "B", .type = "google"})));
  EXPECT_TRUE(toasts.empty());
  // The fixture starts with an empty record, so this shows that neither attempt stored a partial
  // one.
  EXPECT_FALSE(config::UserUtils::userModule().value());
  // A refused user record shows its message.
  script("getLogicToken", ok({{"token", "D"}}));
  script("getUserInfo", refused("ERR", "no user"));
  EXPECT_FALSE(await(LoginUtils::signIn({.baseToken = "B", .type = "google"})));
  EXPECT_EQ(toasts, std::vector<std::string>{"no user"});
}

TEST_F(LoginTest, EmailSignInUsesThePasswordTypeAndStoresTheAccount) {
  script("signIn", ok({{"baseToken", "B2"}}));
  scriptSignIn();
  EXPECT_TRUE(await(LoginUtils::signIn({.email = "x@y.zz", .password = "ENC"})));
  EXPECT_EQ(calls[0], "signIn x@y.zz ENC");
  // No type was given here: the e-mail path exchanges its base token B2 under the type "password".
  EXPECT_EQ(calls[1], "getLogicToken B2 password");
  EXPECT_EQ(LocalStorage::getString(StorageKeys::account), "x@y.zz");
  // A refused e-mail sign-in toasts and calls nothing more.
  calls.clear();
  script("signIn", refused("ERR_PWD", "wrong password"));
  EXPECT_FALSE(await(LoginUtils::signIn({.email = "x@y.zz", .password = "ENC"})));
  // Only signIn itself was called, so the refusal ended the attempt before the exchange.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(toasts.back(), "wrong password");
}

TEST_F(LoginTest, DeviceLimitOpensThePageAndRetriesOnTrue) {
  const Json devices = Json::array({{{"deviceID", 7}, {"name", "A"}, {"loginDate", 1}},
                                    {{"deviceID", 9}, {"name", "B"}, {"loginDate", 2}}});
  // Queued before the happy answers, so the first exchange meets the device limit and the retry
  // gets token D.
  script("getLogicToken", refused("ERR_NO_ENOUGH_LICENSE", "too many devices", devices));
  scriptSignIn();
  // True stands for a limit page that closed after making room, which is what starts the retry.
  pushResult = true;
  // The first attempt still reports false although its retry signs in, so success is checked by
  // the toast count and not by this result.
  EXPECT_FALSE(await(LoginUtils::signIn({.baseToken = "B", .type = "google"})));
  EXPECT_EQ(pushes, std::vector<std::string>{"/loginLimited"});
  const auto arguments = pushArguments.toMap();
  EXPECT_EQ(arguments["token"].toString(), "B");
  EXPECT_EQ(arguments["type"].toString(), "google");
  const auto list = arguments["deviceList"].toList();
  ASSERT_EQ(list.size(), 2);
  // The devices must arrive in the server's order, the second one being number 9.
  EXPECT_EQ(list[1].toMap()["deviceID"].toLongLong(), 9);
  EXPECT_EQ(count("getLogicToken"), 2);
  EXPECT_EQ(toasts.front(), "too many devices");
  EXPECT_EQ(successes(), 1);
  // The one loading mark belongs to the retry; without a retry none is shown, as the next test
  // checks.
  EXPECT_EQ(loadingShown, 1);
  EXPECT_EQ(loadingDismissed, 1);
}

TEST_F(LoginTest, DeviceLimitClosedWithoutTrueEndsTheAttempt) {
  // An invalid QVariant is a page closed without an answer, false an explicit no. Both must end
  // the attempt.
  for (const QVariant& result : {QVariant(), QVariant(false)}) {
    calls.clear();
    script("getLogicToken", refused("ERR_NO_ENOUGH_LICENSE", "too many", Json::array()));
    pushResult = result;
    EXPECT_FALSE(await(LoginUtils::signIn({.baseToken = "B", .type = "google"})));
    EXPECT_EQ(count("getLogicToken"), 1);
    // The counter is not cleared between the passes, so zero holds for both together.
    EXPECT_EQ(loadingShown, 0);
  }
}

// The web sign-in as the home screen starts it, with a browser that records what it opens.
class WebSignInTest : public LoginTest {
 protected:
  void SetUp() override {
    // The base comes first, because the session's callbacks and timers use the services and the
    // clock it installs.
    LoginTest::SetUp();
    session_ = std::make_unique<WebAuthSession>(
        [this](const QUrl& url) {
          opened.push_back(url.toString().toStdString());
          // Read when the browser is opened, so a test can change opens between two sign-ins.
          return opens;
        },
        [this](const std::string& text) { logs.push_back(text); });
    // From here WebAuthSession::instance gives this session and not the process-wide one, which
    // would open a real browser.
    WebAuthSession::setInstance(session_.get());
  }
  void TearDown() override {
    // The order matters. Destroying the session ends a waiting sign-in as cancelled, which cancels
    // its timer and resumes its code, so the clock and the services must still be in place. The
    // base is therefore torn down last.
    WebAuthSession::setInstance(nullptr);
    session_.reset();
    LoginTest::TearDown();
  }
  std::unique_ptr<WebAuthSession> session_;
  bool opens = true;
};

TEST_F(WebSignInTest, CallbackWhileWaitingSignsIn) {
  scriptSignIn();
  // Nothing waits yet, so the URL is dropped; its token X must not turn up in the exchange later.
  EXPECT_FALSE(session_->deliver("zyvraofficial://auth/callback?token=X&type=google"));
  LoginUtils::toLogin();
  // toLogin returns while the sign-in is still waiting. The rest of it runs inside the deliver
  // call that ends the wait.
  EXPECT_TRUE(state.webSignInRunningValue());
  ASSERT_EQ(opened.size(), 1u);
  // Only the beginning is compared, as the code parameter holds the encrypted date and client id.
  EXPECT_TRUE(opened[0].starts_with("https://127.0.0.1:9/signin?code="));
  // Another URL of the scheme does not end the wait.
  EXPECT_FALSE(session_->deliver("zyvraofficial://open"));
  EXPECT_TRUE(session_->deliver("zyvraofficial://auth/callback?token=B&type=google"));
  EXPECT_FALSE(state.webSignInRunningValue());
  EXPECT_TRUE(state.isSignIn());
  EXPECT_EQ(calls[0], "getLogicToken B google");
  EXPECT_EQ(successes(), 1);
  EXPECT_EQ(loadingShown, 1);
  EXPECT_EQ(loadingDismissed, 1);
  // Late and repeated callbacks find nothing waiting and are dropped, token unlogged.
  EXPECT_FALSE(session_->deliver("zyvraofficial://auth/callback?token=B&type=google"));
  EXPECT_EQ(count("getLogicToken"), 1);
  // Goes through the lines logged for the dropped URLs, which may state the fact but not the
  // token.
  for (const auto& line : logs) EXPECT_EQ(line.find("token=B"), std::string::npos) << line;
}

TEST_F(WebSignInTest, CancelAndFailuresLeaveTheFlagAsTold) {
  // A new toLogin ends the waiting one as the user's cancel: flag false, nothing shown.
  LoginUtils::toLogin();
  // The second start becomes the waiting one before it cancels the first, so the code resumed by
  // the cancel cannot disturb the new wait.
  LoginUtils::toLogin();
  EXPECT_TRUE(state.webSignInRunningValue());
  EXPECT_TRUE(toasts.empty());
  EXPECT_TRUE(logs.empty());
  // True means only that a waiting sign-in took the URL. Nothing is scripted here, so the exchange
  // brings no token.
  EXPECT_TRUE(session_->deliver("zyvraofficial://auth/callback?token=B&type=google"));
  EXPECT_FALSE(state.webSignInRunningValue());

  // A browser that does not open: logged, the flag stays true.
  opens = false;
  LoginUtils::toLogin();
  // start throws when the opener returns false. The flag is cleared on a cancel but not on such an
  // error.
  EXPECT_TRUE(state.webSignInRunningValue());
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("Login auth error: ")) << logs.back();

  // No callback in time: the same.
  opens = true;
  // The failure before left the flag true. Without this reset the check after the timeout would
  // pass even if toLogin never set it.
  state.webSignInRunning = false;
  LoginUtils::toLogin();
  // Moves the fake clock by the full time limit, so the session's timer fires inside this call and
  // no real waiting is needed.
  clock_->advance(WebAuthSession::kTimeout);
  EXPECT_FALSE(session_->waiting());
  EXPECT_TRUE(state.webSignInRunningValue());
  EXPECT_TRUE(logs.back().starts_with("Login auth error: ")) << logs.back();
  // Holds over every outcome in this test: a loading mark that was shown was also taken away.
  EXPECT_EQ(loadingShown, loadingDismissed);
}

// The host hands a second start's URL to the window; the waiting session takes it from there.
class RecordingWindow : public WindowServices {
 public:
  // The test needs only the inherited urlReceived signal, so the window actions do nothing.
  void setPreventClose(bool) override {}
  void close() override {}
};

TEST_F(WebSignInTest, WindowHandOverReachesTheSession) {
  scriptSignIn();
  RecordingWindow window;
  // Installed before toLogin, so that the window is there to be followed when the wait begins.
  WindowServices::setCurrent(&window);
  LoginUtils::toLogin();
  // Sender and receiver live in the same thread, so the slot runs during emit and the sign-in is
  // finished on the next line.
  emit window.urlReceived("zyvraofficial://auth/callback?token=B&type=google");
  // The window lives on the stack, so the global pointer must be cleared before the test returns.
  WindowServices::setCurrent(nullptr);
  EXPECT_TRUE(state.isSignIn());
  EXPECT_EQ(successes(), 1);
}

TEST_F(LoginTest, EmbeddedPageRefusesTheCallbackAndSignsIn) {
  scriptSignIn();
  LoginLogic logic;
  logic.onReady();
  EXPECT_TRUE(logic.url().toString().startsWith("https://127.0.0.1:9/signin?code="));
  EXPECT_TRUE(logic.userAgent().startsWith("Mozilla/5.0 (Linux; Android "));
  // True lets the page load. The callback further down gets false: it is used for the sign-in and
  // not loaded.
  EXPECT_TRUE(logic.navigationRequest("https://127.0.0.1:9/signin/next"));
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(logic.navigationRequest("zyvraofficial://auth/callback?token=B&type=google"));
  EXPECT_TRUE(state.isSignIn());
  EXPECT_EQ(successes(), 1);
  logic.pageStarted("zyvraofficial://auth/callback?token=B&type=google");
  logic.pageStarted("https://127.0.0.1:9/signin");
  logic.pageFinished("https://127.0.0.1:9/signin");
  // The first three entries come from the sign-in, the last two from the ordinary page starting
  // and finishing. Reporting the callback URL as a started page adds none.
  EXPECT_EQ(
      ui, (std::vector<std::string>{"loading", "popUntil /main", "dismiss", "loading", "dismiss"}));
  for (const auto& line : logs) EXPECT_EQ(line.find("token=B"), std::string::npos) << line;
}

TEST(EmailCheck, Pattern) {
  // The rows include near misses: a host without a dot, a one-letter ending, two dots in a row,
  // and a trailing line break, which a pattern ending in $ can let through.
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"a@b.cd", true},
      {"first.last@sub.example.org", true},
      {"user@[192.168.0.1]", true},
      {"\"quoted local\"@example.com", true},
      {"a@localhost", false},
      {"a b@example.com", false},
      {"a@example.c", false},
      {"a..b@example.com", false},
      {"a@example.com\n", false},
      {"a\u00a0b@example.com", false},  // a no-break space is white space too
      {"", false},
  };
  // Decoded as UTF-8 because the no-break space takes two bytes in the literal; read as Latin-1 it
  // would become two characters.
  for (const auto& c : cases)
    EXPECT_EQ(EmailCheck::isValid(QString::fromUtf8(c.text)), c.valid) << c.text;
}

class SignInPageTest : public LoginTest {};

TEST_F(SignInPageTest, FormFirstComplaintWins) {
  struct Case {
    const char* email;
    const char* password;
    const char* toast;
  } cases[] = {
      {"", "", "emailEmpty"},
      {"nope", "", "emailInvalid"},
      {"a@b.cd", "", "passwordEmpty"},
      {"a@b.cd", "1", nullptr},  // any non-empty password passes
  };
  for (const auto& c : cases) {
    toasts.clear();
    // A new object for each row, so no field is left over from the row before.
    SignInLogic logic;
    logic.setEmail(c.email);
    logic.setPassword(c.password);
    EXPECT_EQ(logic.verify(), c.toast == nullptr) << c.email;
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
  }
}

TEST_F(SignInPageTest, RememberMatrix) {
  // Nothing stored: remembering on, both fields empty.
  {
    SignInLogic logic;
    logic.onReady();
    // Nothing is stored yet, and a missing flag reads as false, which here means that remembering
    // is on.
    EXPECT_FALSE(logic.isNoRemember());
    EXPECT_TRUE(logic.email().isEmpty());
    EXPECT_TRUE(logic.password().isEmpty());
  }
  // The order of the passes matters: the first stores a password, so the second also proves that
  // signing in without remembering removes an older one.
  for (const bool noRemember : {false, true}) {
    SCOPED_TRACE(noRemember);
    script("signIn", ok({{"baseToken", "B"}}));
    scriptSignIn();
    // The first pass ends signed in, so the second has to be signed out again before it starts.
    state.signState = global::SignState::signOut();
    {
      SignInLogic logic;
      logic.setEmail("a@b.cd");
      logic.setPassword("secret!");
      logic.setIsNoRemember(noRemember);
      run(logic.signIn());
    }
    EXPECT_EQ(LocalStorage::getString(StorageKeys::account), "a@b.cd");
    // The flag under the remember key is the reverse of its name: true means not to remember.
    EXPECT_EQ(LocalStorage::getBool(StorageKeys::remember), noRemember);
    // Not remembered: no password kept at all.
    EXPECT_EQ(LocalStorage::getString(StorageKeys::password),
              noRemember ? "" : EncryptUtils::aesEncrypt("secret!"));
    SignInLogic next;
    next.onReady();
    // The account is stored in both passes, but it is filled in only when remembering is on.
    EXPECT_EQ(next.email().toStdString(), noRemember ? "" : "a@b.cd");
    EXPECT_EQ(next.password().toStdString(), noRemember ? "" : "secret!");
    EXPECT_TRUE(next.isPwd());
    // Typed before the page was ready: kept, neither overwritten nor mixed with the stored one.
    SignInLogic typed;
    typed.setEmail("b@c.de");
    typed.onReady();
    EXPECT_EQ(typed.email().toStdString(), "b@c.de");
    EXPECT_TRUE(typed.password().isEmpty());
  }
}

TEST_F(SignInPageTest, RefusedSignInStoresNothing) {
  script("signIn", refused("ERR_PWD", "wrong password"));
  SignInLogic logic;
  logic.setEmail("a@b.cd");
  logic.setPassword("pw");
  // Chosen because true differs from the default: a flag written despite the refusal would show
  // below, while false would look the same as nothing stored.
  logic.setIsNoRemember(true);
  run(logic.signIn());
  EXPECT_EQ(calls[0], "signIn a@b.cd " + EncryptUtils::aesEncrypt("pw"));
  EXPECT_EQ(toasts, std::vector<std::string>{"wrong password"});
  EXPECT_FALSE(LocalStorage::getBool(StorageKeys::remember));
  EXPECT_EQ(LocalStorage::getString(StorageKeys::account), "");
  // The loading mark goes away after a refusal too, and no navigation takes place.
  EXPECT_EQ(ui, (std::vector<std::string>{"loading", "dismiss"}));
}

}  // namespace
}  // namespace appcore::page::testing
