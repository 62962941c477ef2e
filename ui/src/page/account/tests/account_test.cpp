/*
 * Runs the four account controllers against scripted back-end answers and compares the recorded
 * toasts, events, calls and navigation, along with the sign state and the stored values. A
 * scripted answer serves one call, and a call without one succeeds, so several tests refuse a
 * request first and then repeat it on the same controller. The form checks run through tables
 * whose rows follow the order of the rules.
 */
#include "account_fixture.hpp"
#include "page/account/account_logic.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page::testing {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

using config::LocalStorage;
using config::StorageKeys;
using config::UserUtils;
using tools::EncryptUtils;

class AccountTest : public AccountFixture {};

TEST_F(AccountTest, PasswordRowsFollowTheRecord) {
  EXPECT_FALSE(AccountLogic().hasPassword().isValid());  // no record: neither row
  signInUser(/*pwdIsNull=*/true);
  AccountLogic logic;
  EXPECT_EQ(logic.hasPassword(), QVariant(false));
  // The set-password page closes after the record learnt of the password.
  auto record = *UserUtils::userModule().value();
  record.pwdIsNull = false;
  UserUtils::userModule() = UserUtils::Record(record);
  EXPECT_EQ(logic.hasPassword(), QVariant(false));  // read again only after the page
  run(logic.toSetPasswordPage());
  EXPECT_EQ(pushes, std::vector<std::string>{"/setPassword"});
  EXPECT_EQ(logic.hasPassword(), QVariant(true));
}

TEST_F(AccountTest, LogoutAlwaysSignsOut) {
  struct Case {
    const char* name;
    NetResponse answer;
    bool noRemember;
    std::vector<std::string> toasts;
    std::vector<std::string> events;
  };
  // Only the success row expects an event. The refusal row also sets noRemember, so both storage
  // branches of clear() are covered.
  const std::vector<Case> cases = {
      {"success", ok(), false, {"logoutSuccess"}, {"user_sign_out"}},
      {"refusal", refused("ERR", "refused"), true, {"refused"}, {}},
      {"no network", offline(), false, {"Network error"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    toasts.clear();
    events.clear();
    signInUser();
    // Set beforehand so that the reset made by clear() can be seen.
    state.webSignInRunning = true;
    LocalStorage::setBool(StorageKeys::remember, c.noRemember);
    // Must be overwritten in each case: by the empty text with noRemember, otherwise by the
    // account remembered in memory.
    LocalStorage::setString(StorageKeys::account, "stale@x.yz");
    UserUtils::rememberedAccount() = "a@b.cd";
    UserUtils::rememberedPassword() = "ENC";
    script("logout", c.answer);
    // Built after the setting is stored, since the constructor reads it once.
    AccountLogic logic;
    run(logic.logout());
    EXPECT_EQ(toasts, c.toasts);
    EXPECT_EQ(events, c.events);
    EXPECT_FALSE(state.isSignIn());
    EXPECT_FALSE(state.webSignInRunningValue());
    EXPECT_EQ(LocalStorage::getString(StorageKeys::account), c.noRemember ? "" : "a@b.cd");
    EXPECT_EQ(LocalStorage::getString(StorageKeys::password), c.noRemember ? "" : "ENC");
  }
}

TEST_F(AccountTest, ChangePasswordFormAndSuccess) {
  // Each row passes the rules of the rows before it and fails the next one; a null toast marks an
  // accepted form.
  struct Case {
    const char* old;
    const char* next;
    const char* toast;
  } cases[] = {
      {"", "", "oldPasswordEmpty"},
      {"x", "", "newPasswordEmpty"},
      {"x", "five5", "passwordInvalid"},  // the current one is not held to the rule
      {"x", "sixsix", nullptr},
  };
  for (const auto& c : cases) {
    toasts.clear();
    ChangePasswordLogic logic;
    logic.setForm(c.old, c.next);
    EXPECT_EQ(logic.verify(), c.toast == nullptr);
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
  }
  signInUser();
  ChangePasswordLogic logic;
  logic.setForm("oldpw1", "newpw1");
  script("modifyPwd", refused("ERR_PWD", "wrong password"));
  run(logic.modifyPwd());
  EXPECT_EQ(toasts.back(), "wrong password");
  // A refused change must not touch the sign state.
  EXPECT_TRUE(state.isSignIn());
  // The refusal is used up, so the same form, still held by the controller, now succeeds.
  run(logic.modifyPwd());
  // The expected text is made with the same function, so this relies on equal input encrypting to
  // equal output.
  EXPECT_EQ(calls.back(), "modifyPwd " + EncryptUtils::aesEncrypt("oldpw1") + " " +
                              EncryptUtils::aesEncrypt("newpw1"));
  EXPECT_EQ(toasts.back(), "modifySuccess");
  EXPECT_FALSE(state.isSignIn());
  EXPECT_EQ(ui.back(), "popUntil /main");
}

TEST_F(AccountTest, SetPasswordFormAndRefresh) {
  struct Case {
    const char* next;
    const char* confirm;
    const char* toast;
  } cases[] = {
      {"", "", "newPasswordEmpty"},           {"five5", "", "passwordInvalid"},
      {"sixsix", "", "confirmPasswordEmpty"}, {"sixsix", "SIXSIX", "passwordNotMatch"},
      {"sixsix", "sixsix", nullptr},
  };
  for (const auto& c : cases) {
    toasts.clear();
    SetPasswordLogic logic;
    logic.setForm(c.next, c.confirm);
    EXPECT_EQ(logic.isVerifySuccess(), c.toast == nullptr);
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
  }
  // Checking the form alone sends no request, not even for the accepted row.
  EXPECT_TRUE(calls.empty());

  signInUser(/*pwdIsNull=*/true);
  SetPasswordLogic logic;
  logic.setForm("sixsix", "sixsix");
  // A refusal still refreshes the record, then shows the message; the page stays.
  script("initPassword", refused("ERR", "not now"));
  script("getUserInfo", ok({{"pwdIsNull", true}}));
  run(logic.setPwd());
  EXPECT_EQ(toasts.back(), "not now");
  // One pair only: the refresh after a refusal shows no indicator of its own.
  EXPECT_EQ(ui, (std::vector<std::string>{"loading", "dismiss"}));
  EXPECT_TRUE(backs.empty());

  // Only the refreshed mark is scripted here; initPassword falls back to success.
  script("getUserInfo", ok({{"pwdIsNull", false}}));
  run(logic.setPwd());
  // The last two calls show the order: the password is set first, then the record is fetched with
  // the token.
  EXPECT_EQ(calls[calls.size() - 2], "initPassword sixsix");
  EXPECT_EQ(calls.back(), "getUserInfo T");
  // The mark is the inverse of the answer's field: pwdIsNull false means that there is a password.
  EXPECT_TRUE(UserUtils::hasPassword());
  EXPECT_EQ(UserUtils::getToken(), "T");  // nothing else of the record changes
  EXPECT_EQ(toasts.back(), "setSuccess");
  EXPECT_EQ(backs.size(), 1u);
  // One write from the refused attempt and one from the successful one, as both refresh the
  // record.
  EXPECT_EQ(userFileWrites, 2);
}

TEST_F(AccountTest, DeletionNeedsTheTickAndAFailureKeepsIt) {
  signInUser();
  DeleteAccountLogic logic;
  run(logic.deleteAccount());
  EXPECT_EQ(toasts, std::vector<std::string>{"clickAgree"});
  // Without the tick the coroutine ends before any request is made.
  EXPECT_TRUE(calls.empty());
  logic.openCancellationNotice();
  EXPECT_EQ(opened.size(), 1u);
  // Opening the notice does not count as agreeing to it.
  EXPECT_FALSE(logic.isAgree());

  logic.setIsAgree(true);
  script("deleteAccount", offline());
  run(logic.deleteAccount());
  EXPECT_EQ(toasts.back(), "Network error");
  EXPECT_TRUE(logic.isAgree());
  EXPECT_TRUE(state.isSignIn());

  // The tick survived the failure, so this repeat needs no second setIsAgree and reaches the back
  // end.
  run(logic.deleteAccount());
  EXPECT_FALSE(state.isSignIn());
  EXPECT_EQ(toasts.back(), "deleteAccountSuccess");
  EXPECT_EQ(ui.back(), "popUntil /main");
}

}  // namespace
}  // namespace appcore::page::testing
