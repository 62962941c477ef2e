#include "page/logviewer/log_logic.hpp"
#include "support_fixture.hpp"

namespace appcore::page::testing {
namespace {

const auto* const kQt = ::testing::AddGlobalTestEnvironment(new appcore::testing::QtEnvironment);

class LogTest : public SupportFixture {};

TEST_F(LogTest, LinesAsStoredAndCopiedWithTwoBreaks) {
  logLines = {"2024-01-05 09:03:07\t【info】a---start", "##Begin##QUJDREVGRw==##End##",
              "2024-01-05 09:03:08\t【info】b---done"};
  LogLogic logic;
  logic.onReady();
  ASSERT_EQ(logic.lines().size(), 3);
  EXPECT_EQ(logic.lines()[1].toStdString(), "##Begin##QUJDREVGRw==##End##");
  logic.copy();
  EXPECT_EQ(clipboard, logLines[0] + "\n" + logLines[1] + "\n" + logLines[2]);
  EXPECT_EQ(toasts, (std::vector<std::string>{"copy success"}));
}

TEST_F(LogTest, ClearEmptiesAtOnceAndEmptyCopyStillToasts) {
  logLines = {"x", "y"};
  LogLogic logic;
  logic.onReady();
  auto* model = qobject_cast<QAbstractItemModel*>(logic.linesModel());
  ASSERT_EQ(model->rowCount(), 2);
  logic.clearLogs();
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(model->rowCount(), 0);
  logic.copy();
  EXPECT_EQ(clipboard, "");
  EXPECT_EQ(toasts, (std::vector<std::string>{"copy success"}));
}

TEST_F(LogTest, ModelGivesLinesByRow) {
  for (int i = 0; i < 100'000; ++i) logLines.push_back("line " + std::to_string(i));
  LogLogic logic;
  logic.readLogs();
  auto* model = qobject_cast<QAbstractItemModel*>(logic.linesModel());
  EXPECT_EQ(model->rowCount(), 100'000);
  EXPECT_EQ(model->data(model->index(99'999, 0)).toString().toStdString(), "line 99999");
  EXPECT_EQ(model->roleNames().value(Qt::DisplayRole), QByteArray("line"));
}

}  // namespace
}  // namespace appcore::page::testing
