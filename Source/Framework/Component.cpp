#include "Framework/Component.h"

#include <algorithm>

namespace Vantrel {

namespace {

void EraseOne(std::vector<TComponent*>& List, TComponent* Item) {
  auto Found = std::find(List.begin(), List.end(), Item);
  if (Found != List.end()) List.erase(Found);
}

}  // namespace

TComponent::TComponent(TComponent* AOwner) : FOwner(nullptr) {
  if (AOwner != nullptr) AOwner->InsertOwned(this);
}

TComponent::~TComponent() {
  Destroying();
  // Unlink before notifying, and take one at a time: a handler may remove or destroy other
  // subscribers, which changes this list underneath us.
  while (!FFreeNotifies.empty()) {
    TComponent* Subscriber = FFreeNotifies.back();
    FFreeNotifies.pop_back();
    EraseOne(Subscriber->FFreeNotifies, this);
    Subscriber->Notification(this, TOperation::opRemove);
  }
  while (!FOwned.empty()) {
    TComponent* Child = FOwned.back();
    FOwned.pop_back();
    Child->FOwner = nullptr;
    delete Child;
  }
  if (FOwner != nullptr) FOwner->RemoveOwned(this);
}

void TComponent::Loaded() { FLoading = false; }

void TComponent::FreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr || AComponent == this) return;
  // A link made during teardown would dangle once the destructor has passed its loop.
  if (FDestroying || AComponent->FDestroying) return;
  if (std::find(FFreeNotifies.begin(), FFreeNotifies.end(), AComponent) != FFreeNotifies.end()) return;
  FFreeNotifies.push_back(AComponent);
  AComponent->FFreeNotifies.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (AComponent == nullptr) return;
  EraseOne(FFreeNotifies, AComponent);
  EraseOne(AComponent->FFreeNotifies, this);
}

void TComponent::Notification(TComponent* /*AComponent*/, TOperation /*Operation*/) {}

void TComponent::InsertOwned(TComponent* AComponent) {
  FOwned.push_back(AComponent);
  AComponent->FOwner = this;
}

void TComponent::RemoveOwned(TComponent* AComponent) {
  EraseOne(FOwned, AComponent);
  AComponent->FOwner = nullptr;
}

}  // namespace Vantrel
