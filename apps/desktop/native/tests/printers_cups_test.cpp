// test-env: cups
// Host printer ids against the private cupsd of scripts/test-env.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "printers/state.h"
#include "velto/platform/printing.h"

namespace velto::printers {
namespace {

namespace printing = platform::printing;

void run(std::vector<std::string> command) {
  const std::string program = command.front();
  command.erase(command.begin());
  auto r = printing::run_cups_tool({program, command}, false);
  ASSERT_TRUE(r) << program << ": " << r.error();
}

// What list_local_printers answers: the CUPS listing, then the ids of this run.
std::map<std::string, std::string> listed(PrinterState& state) {
  auto queues = printing::list_queues();
  EXPECT_TRUE(queues) << queues.error();
  if (!queues) return {};
  auto printers = update_local_printers(state, *queues);
  EXPECT_TRUE(printers) << printers.error();
  std::map<std::string, std::string> out;
  if (printers) {
    for (const auto& p : *printers) out[p.name] = p.id;
  }
  return out;
}

TEST(LocalPrintersWithCups, IdsStayUntilTheQueueIsDeletedAndAddedAgain) {
  PrinterState state;
  EXPECT_TRUE(listed(state).empty());
  run({"lpadmin", "-p", "Sink", "-E", "-v", "socket://127.0.0.1:9"});
  run({"lpadmin", "-p", "Office", "-E", "-v", "socket://127.0.0.1:9"});
  const auto first = listed(state);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(listed(state), first);

  run({"lpadmin", "-x", "Sink"});
  EXPECT_EQ(listed(state), (std::map<std::string, std::string>{{"Office", first.at("Office")}}));
  run({"lpadmin", "-p", "Sink", "-E", "-v", "socket://127.0.0.1:9"});
  const auto again = listed(state);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again.at("Office"), first.at("Office"));
  EXPECT_NE(again.at("Sink"), first.at("Sink"));
}

}  // namespace
}  // namespace velto::printers
