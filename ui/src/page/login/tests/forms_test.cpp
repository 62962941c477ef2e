/*
 * Checks the sign-up and password-reset forms through their logic objects, without any widgets. A
 * test fills the fields, runs an action to its end and compares the recorded toasts, calls and
 * events, while time passes only when the test advances the clock. A refusal is scripted for one
 * call and the repeated call then succeeds, so both outcomes are seen on the same object. The
 * reset steps must run in order, since confirm acts on the step reached before.
 */
#include "account_fixture.hpp"
#include "page/login/forget_password_logic.hpp"
#include "page/login/sign_up_logic.hpp"
#include "tools/encrypt_utils.hpp"

namespace appcore::page::testing {
namespace {

using config::LocalStorage;
using config::StorageKeys;

class SignUpTest : public AccountFixture {};

TEST_F(SignUpTest, FormFirstComplaintWins) {
  struct Case {
    const char* email;
    const char* code;
    const char* password;
    const char* toast;
  } cases[] = {
      {"", "", "", "emailEmpty"},
      {"a@b", "1", "secret", "emailInvalid"},
      {"a@b.cd", "", "secret", "verifyCodeEmpty"},  // the code before the password
      {"a@b.cd", "1", "", "passwordEmpty"},
      {"a@b.cd", "1", "five5", "passwordInvalid"},
      {"a@b.cd", "1", "sixsix", nullptr},  // six signs pass, whatever the English text says
  };
  for (const auto& c : cases) {
    // The rows share one fixture, so old toasts must go; comparing the whole list then shows that
    // a bad form raises one complaint and not several.
    toasts.clear();
    SignUpLogic logic;
    logic.setForm(c.email, c.code, c.password);
    EXPECT_EQ(logic.verify(), c.toast == nullptr) << c.email << "/" << c.password;
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{c.toast} : std::vector<std::string>{});
  }
}

TEST_F(SignUpTest, CountdownOnTheFakeClock) {
  SignUpLogic logic;
  logic.setForm("bad", "", "");
  run(logic.sendCode());
  EXPECT_EQ(toasts, std::vector<std::string>{"emailInvalid"});
  // The address is checked before the service is asked, so nothing has been called.
  EXPECT_TRUE(calls.empty());

  script("sendSignUpCode", refused("ERR", "too often"));
  logic.setForm("a@b.cd", "", "");
  run(logic.sendCode());
  EXPECT_EQ(toasts.back(), "too often");
  EXPECT_TRUE(logic.sendButtonEnable());
  // A refused code starts no countdown, so the user can try again at once.
  EXPECT_FALSE(logic.timerRunning());

  run(logic.sendCode());
  EXPECT_EQ(toasts.back(), "sendCodeSuccess");
  EXPECT_TRUE(logic.isCountdown());
  EXPECT_FALSE(logic.sendButtonEnable());
  EXPECT_EQ(logic.countdownSeconds(), 60);
  clock_->advance(std::chrono::seconds(18));
  // 60 - 18 = 42, and 41 more seconds leave 1. The button stays disabled until that last second
  // has passed.
  EXPECT_EQ(logic.countdownSeconds(), 42);
  clock_->advance(std::chrono::seconds(41));
  EXPECT_EQ(logic.countdownSeconds(), 1);
  EXPECT_FALSE(logic.sendButtonEnable());
  clock_->advance(std::chrono::seconds(1));
  EXPECT_FALSE(logic.isCountdown());
  EXPECT_TRUE(logic.sendButtonEnable());
  // The count returns to 60 for the next code, and the ended countdown leaves no timer behind.
  EXPECT_EQ(logic.countdownSeconds(), 60);
  EXPECT_EQ(clock_->pending(), 0u);

  // Leaving the page cancels a running countdown.
  run(logic.sendCode());
  EXPECT_EQ(clock_->pending(), 1u);
  logic.onClose();
  EXPECT_EQ(clock_->pending(), 0u);
}

TEST_F(SignUpTest, SignUpSendsTheEncryptedPasswordAndGoesBack) {
  SignUpLogic logic;
  logic.setForm("a@b.cd", "123456", "secret");
  script("signUp", refused("ERR_CODE", "wrong code"));
  run(logic.signUp());
  EXPECT_EQ(toasts, std::vector<std::string>{"wrong code"});
  EXPECT_TRUE(backs.empty());
  run(logic.signUp());
  // The expected text is encrypted afresh here, so this check relies on equal input giving equal
  // output.
  EXPECT_EQ(calls.back(), "signUp a@b.cd " + tools::EncryptUtils::aesEncrypt("secret") + " 123456");
  EXPECT_EQ(toasts.back(), "signUpSuccess");
  EXPECT_EQ(events, std::vector<std::string>{"user_register"});
  EXPECT_EQ(backs.size(), 1u);
  // Registering does not sign the user in.
  EXPECT_FALSE(state.isSignIn());
}

class ForgetPasswordTest : public AccountFixture {};

TEST_F(ForgetPasswordTest, RememberedEmailEnablesTheFirstStep) {
  for (const auto& [stored, enabled] :
       {std::pair{"a@b.cd", true}, {"broken", false}, {"", false}}) {
    // The stored text fills the field in each case, but only a well-formed address enables the
    // button.
    LocalStorage::setString(StorageKeys::account, std::string(stored));
    ForgetPasswordLogic logic;
    logic.onReady();
    EXPECT_EQ(logic.email().toStdString(), stored);
    EXPECT_EQ(logic.confirmBtnEnable(), enabled) << stored;
    EXPECT_EQ(logic.btnStr(), "sendEmail");
  }
}

TEST_F(ForgetPasswordTest, ThreeStepsThenSignedOutWithEmptiedPreferences) {
  // Starts signed in and with stored credentials, so the checks at the end can show that both are
  // gone.
  signInUser();
  LocalStorage::setString(StorageKeys::account, "a@b.cd");
  LocalStorage::setString(StorageKeys::password, "ENC");
  ForgetPasswordLogic logic;
  logic.onReady();

  script("sendForgetPwdCode", refused("ERR", "no such user"));
  run(logic.confirm());
  // The step moves on only after the code was sent; a refusal keeps the e-mail step.
  EXPECT_EQ(logic.curState(), "input_email");
  EXPECT_EQ(toasts.back(), "no such user");

  run(logic.confirm());
  EXPECT_EQ(logic.curState(), "input_code");
  EXPECT_EQ(logic.btnStr(), "confirm");
  EXPECT_EQ(logic.tips(), "checkCode");
  EXPECT_FALSE(logic.confirmBtnEnable());
  logic.setCode("4711");
  EXPECT_TRUE(logic.confirmBtnEnable());
  // Sending again stays in the step and waits for the code field to change.
  run(logic.sendEmail());
  EXPECT_EQ(logic.curState(), "input_code");
  EXPECT_FALSE(logic.confirmBtnEnable());
  // Changing the code enables the button again. The later code, 4712, is the one the submission
  // must carry.
  logic.setCode("4712");

  run(logic.confirm());
  EXPECT_EQ(logic.curState(), "input_password");
  EXPECT_FALSE(logic.confirmBtnEnable());
  EXPECT_TRUE(logic.errorMsg().isEmpty());  // no complaint before the field is edited
  logic.setNewPwd("short");
  EXPECT_EQ(logic.errorMsg(), "passwordInvalid");
  logic.setNewPwd("");
  EXPECT_EQ(logic.errorMsg(), "passwordEmpty");
  // Seven signs pass where the five of "short" did not, and the earlier complaint disappears with
  // them.
  logic.setNewPwd("longer1");
  EXPECT_TRUE(logic.confirmBtnEnable());
  EXPECT_TRUE(logic.errorMsg().isEmpty());

  // A refused submission: a dialog, not a toast, and the step stays.
  const auto toastCount = toasts.size();
  script("forgetPassword", refused("ERR_CODE", "code expired"));
  run(logic.confirm());
  EXPECT_EQ(dialogs, std::vector<std::string>{"code expired"});
  EXPECT_EQ(toasts.size(), toastCount);
  EXPECT_EQ(logic.curState(), "input_password");

  run(logic.confirm());
  EXPECT_EQ(calls.back(), "forgetPassword a@b.cd longer1 4712");
  EXPECT_EQ(LocalStorage::getString(StorageKeys::account), "");
  EXPECT_EQ(LocalStorage::getString(StorageKeys::password), "");
  EXPECT_FALSE(state.isSignIn());
  EXPECT_EQ(dialogs.back(), "forgotPasswordSuccess +icon");
  // Ends the test here if no callback was given, since calling an empty std::function throws.
  ASSERT_TRUE(dialogPressed);
  dialogPressed();
  EXPECT_EQ(ui.back(), "offNamedUntil /signIn /main");
}

}  // namespace
}  // namespace appcore::page::testing
