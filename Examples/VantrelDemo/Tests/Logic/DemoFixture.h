// What the demo's logic tests share: a window stand-in that records what it is shown, a
// temporary folder, and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "Logic/VantrelDemoMain.h"

namespace DemoTest {

// True when Text holds a time stamp "[hh:nn:ss.zzz] " at At.
inline bool StampAt(const std::string& Text, std::size_t At) {
  static constexpr char Form[] = "[99:99:99.999] ";
  if (Text.size() < At + sizeof Form - 1) {
    return false;
  }
  for (std::size_t I = 0; I + 1 < sizeof Form; ++I) {
    const char C = Text[At + I];
    if (Form[I] == '9' ? (C < '0' || C > '9') : C != Form[I]) {
      return false;
    }
  }
  return true;
}

// Text with every time stamp replaced by "[T] ".
inline std::string Unstamped(const std::string& Text) {
  std::string Result;
  for (std::size_t I = 0; I < Text.size();) {
    if (Text[I] == '[' && StampAt(Text, I)) {
      Result += "[T] ";
      I += 15;
    } else {
      Result += Text[I++];
    }
  }
  return Result;
}

class TRecordingView : public VantrelDemo::TDemoView {
 public:
  void AppendLogLine(const std::string& Line) override { Lines.push_back(Line); }
  void ClearLogPane() override { Lines.clear(); }
  void SetLogToFileChecked(bool Checked) override { LogToFileChecked = Checked; }
  void ApplyModeView(const VantrelDemo::TModeView& View) override { Mode = View; }
  void SetStatusPanel(int Index, const std::string& Text) override {
    Panels.at(static_cast<std::size_t>(Index)) = Text;
  }
  void ShowIntroductionText(const std::string& Text) override { Introduction = Text; }
  void ShowIntroductionPage() override { ++IntroductionPageShown; }
  bool PromptText(const std::string& Title, const std::string& Prompt, std::string& Value) override {
    Prompts.push_back({Title, Prompt, Value});
    if (Answers.empty()) {
      ADD_FAILURE() << "unexpected prompt " << Title;
      return false;
    }
    const auto Answer = Answers.front();
    Answers.pop_front();
    if (!Answer) {
      return false;
    }
    Value = *Answer;
    return true;
  }

  // The log lines without their time stamps; fails the test on a line without one.
  std::vector<std::string> Untimed() const {
    std::vector<std::string> Result;
    for (const auto& Line : Lines) {
      const bool Stamped = StampAt(Line, 0);
      EXPECT_TRUE(Line.empty() || Stamped) << Line;
      Result.push_back(Stamped ? Line.substr(15) : Line);
    }
    return Result;
  }

  struct TPrompt {
    std::string Title, Prompt, Prefilled;
  };
  std::vector<std::string> Lines;
  bool LogToFileChecked = false;
  VantrelDemo::TModeView Mode;
  std::array<std::string, 3> Panels;
  std::string Introduction;
  int IntroductionPageShown = 0;
  std::vector<TPrompt> Prompts;
  std::deque<std::optional<std::string>> Answers;  // nullopt: the user cancels
};

class TTempFolder {
 public:
  TTempFolder() {
    std::string Pattern = (std::filesystem::temp_directory_path() / "vantrel-demo-XXXXXX").string();
    if (::mkdtemp(Pattern.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    FPath = Pattern + "/";
  }
  ~TTempFolder() {
    std::error_code Ignored;
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;
  // With a trailing "/".
  const std::string& Path() const { return FPath; }
  std::string operator/(const std::string& Name) const { return FPath + Name; }

 private:
  std::string FPath;
};

inline std::string ReadFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& Name, const std::string& Bytes) {
  std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
  Out << Bytes;
}

// Program and data folder in one temporary folder, as for a demo run from its build tree.
inline VantrelDemo::TDemoFiles FilesIn(const TTempFolder& Folder) {
  return VantrelDemo::TDemoFiles{Folder.Path(), Folder.Path()};
}

}  // namespace DemoTest
