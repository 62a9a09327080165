// Acts on a modal window once it is up, as a user would; gives up after five seconds.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <functional>
#include <memory>

namespace DemoTest {

template <class TWindow>
void WhenModalShows(const std::function<void(TWindow&)>& Act) {
  auto* Poll = new QTimer;
  auto Tries = std::make_shared<int>(0);
  QObject::connect(Poll, &QTimer::timeout, [Poll, Tries, Act] {
    auto* Window = qobject_cast<TWindow*>(QApplication::activeModalWidget());
    if (Window == nullptr && ++*Tries < 250) {
      return;
    }
    Poll->stop();
    Poll->deleteLater();
    if (Window != nullptr) {
      Act(*Window);
    } else {
      ADD_FAILURE() << "the modal window did not show";
    }
  });
  Poll->start(20);
}

}  // namespace DemoTest
