/*
 * Checks the command-line layer without starting a process: the tests hand arguments and a version
 * string to cli::HelpText and cli::Parse and compare what comes back. Parse answers with an
 * Outcome that says whether to run, exit or fail, and carries the configuration path, the text to
 * print and the error. The expected outputs embed the text HelpText returns, so the table checks
 * where help appears, while its wording is checked only by the pieces in the first test.
 */
#include "cmd/ostrel/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cli = ostrel::cli;
using ::testing::HasSubstr;

namespace {

const std::string kVersion = "v3.0.6";

TEST(CommandLineTest, HelpTextItems) {
  const std::string help = cli::HelpText(kVersion);
  for (const char* piece : {"ostrel - Nimbra流程删除资产属性服务", "VERSION:\n   v3.0.6\n",
                            "help, h  Shows a list of commands or help for one command",
                            "--conf value, -c value  配置文件(.json,.yaml,.toml)", "--help, -h  show help",
                            "--version, -v  print the version"}) {
    EXPECT_THAT(help, HasSubstr(piece));
  }
  // A second version shows that the text follows the argument and holds no fixed number.
  EXPECT_THAT(cli::HelpText("v9.9.9"), HasSubstr("   v9.9.9\n"));
}

TEST(CommandLineTest, Outcomes) {
  const std::string help = cli::HelpText(kVersion);
  const std::string version = "ostrel version v3.0.6\n";
  struct Row {
    std::vector<std::string> args;
    cli::Action action;
    std::string conf;
    std::string output;
    std::string error;
  };
  // Flags are read up to the first word that is not one: "-c a.yaml extra -x" runs and -x is not
  // looked at, while "extra -c a.yaml" fails because -c is not reached. A flag that needs a value
  // takes the next word whatever it looks like, so "-c -v" gives the path "-v". The last -c wins,
  // and "--conf=" counts as set although its value is empty. Error texts name a flag with one dash
  // even when two were typed.
  const Row rows[] = {
      {{"--conf", "a.yaml"}, cli::Action::kRun, "a.yaml", "", ""},
      {{"--conf=a.yaml"}, cli::Action::kRun, "a.yaml", "", ""},
      {{"-c", "b.json"}, cli::Action::kRun, "b.json", "", ""},
      {{"-c=b.json"}, cli::Action::kRun, "b.json", "", ""},
      {{"-conf", "c.toml"}, cli::Action::kRun, "c.toml", "", ""},
      {{"--c", "d.toml"}, cli::Action::kRun, "d.toml", "", ""},
      {{"-c", "first", "-c", "second"}, cli::Action::kRun, "second", "", ""},
      {{"-c", "-v"}, cli::Action::kRun, "-v", "", ""},
      {{"-c", "a.yaml", "extra", "-x"}, cli::Action::kRun, "a.yaml", "", ""},
      {{"-c", "a.yaml", "--", "-x"}, cli::Action::kRun, "a.yaml", "", ""},
      {{"--conf="}, cli::Action::kRun, "", "", ""},
      {{}, cli::Action::kFailure, "", help, "Required flag \"conf\" not set"},
      {{"extra", "-c", "a.yaml"}, cli::Action::kFailure, "", help, "Required flag \"conf\" not set"},
      {{"--version"}, cli::Action::kExit, "", version, ""},
      {{"-v"}, cli::Action::kExit, "", version, ""},
      {{"-c", "missing.yaml", "-v"}, cli::Action::kExit, "", version, ""},
      {{"--version=false", "-c", "a.yaml"}, cli::Action::kRun, "a.yaml", "", ""},
      {{"--help"}, cli::Action::kExit, "", help, ""},
      {{"-h", "-v"}, cli::Action::kExit, "", help, ""},
      {{"help"}, cli::Action::kExit, "", help, ""},
      {{"h"}, cli::Action::kExit, "", help, ""},
      {{"help", "nothing"}, cli::Action::kFailure, "", "", "No help topic for 'nothing'"},
      {{"-x"}, cli::Action::kFailure, "", "Incorrect Usage. flag provided but not defined: -x\n\n" + help,
       "flag provided but not defined: -x"},
      {{"-c", "a.yaml", "--bogus=1"}, cli::Action::kFailure, "",
       "Incorrect Usage. flag provided but not defined: -bogus\n\n" + help, "flag provided but not defined: -bogus"},
      {{"--conf"}, cli::Action::kFailure, "", "Incorrect Usage. flag needs an argument: -conf\n\n" + help,
       "flag needs an argument: -conf"},
      {{"---c", "a"}, cli::Action::kFailure, "", "Incorrect Usage. bad flag syntax: ---c\n\n" + help,
       "bad flag syntax: ---c"},
      {{"-v=maybe"}, cli::Action::kFailure, "",
       "Incorrect Usage. invalid boolean value \"maybe\" for -v: parse error\n\n" + help,
       "invalid boolean value \"maybe\" for -v: parse error"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    cli::Outcome o = cli::Parse(r.args, kVersion);
    EXPECT_EQ(o.action, r.action);
    EXPECT_EQ(o.error, r.error);
    EXPECT_EQ(o.output, r.output);
    // The path means something only when the service is to run, so the other rows leave it
    // unchecked.
    if (r.action == cli::Action::kRun) {
      EXPECT_EQ(o.conf, r.conf);
    }
  }

  cli::Outcome cmd_help = cli::Parse({"help", "h"}, kVersion);
  EXPECT_EQ(cmd_help.action, cli::Action::kExit);
  EXPECT_THAT(cmd_help.output, HasSubstr("ostrel help - Shows a list of commands or help for one command"));
}

}  // namespace
