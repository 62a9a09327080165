// The small component base the suite's components stand on: owner, name, loading state,
// free notification.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Vantrel {

enum class TOperation { opInsert, opRemove };

class TComponent {
 public:
  // An owner destroys the components it owns when it is destroyed itself.
  explicit TComponent(TComponent* AOwner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;
  TComponent(TComponent&&) = delete;
  TComponent& operator=(TComponent&&) = delete;

  TComponent* Owner() const { return FOwner; }
  const std::string& Name() const { return FName; }
  void SetName(const std::string& Value) { FName = Value; }

  bool IsLoading() const { return FLoading; }
  // There is no visual designer: the designing state is never set.
  bool IsDesigning() const { return false; }
  bool IsDestroying() const { return FDestroying; }

  // Opens the loading scope in which stored settings are applied; Loaded() closes it.
  void BeginLoading() { FLoading = true; }
  virtual void Loaded();

  // Expires when this component is destroyed: code that calls a handler checks it afterwards,
  // since a handler may free the component that fired it.
  std::weak_ptr<const void> LifeToken() const { return FLife; }

  // Asks to be told (through Notification) when AComponent is destroyed; mutual.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

 protected:
  virtual void Notification(TComponent* AComponent, TOperation Operation);
  // Derived destructors call this first, so that IsDestroying() holds while they tear down.
  void Destroying() { FDestroying = true; }

 private:
  void InsertOwned(TComponent* AComponent);
  void RemoveOwned(TComponent* AComponent);

  TComponent* FOwner;
  std::string FName;
  bool FLoading = false;
  bool FDestroying = false;
  std::vector<TComponent*> FOwned;
  std::vector<TComponent*> FFreeNotifies;
  std::shared_ptr<const int> FLife = std::make_shared<const int>(0);
};

}  // namespace Vantrel
