#pragma once

#include <QPointer>
#include <QSet>
#include <QTreeView>

#include "TqelContactModel.h"
#include "qel/IqelTikoBar.h"

class TqelContactStore;

// The contact list widget: a QTreeView over its own TqelContactModel. The view belongs to its
// parent; this object deletes it when released first. UI thread only.
class TqelTikoBar : public IqelTikoBar {
 public:
  TqelTikoBar(std::shared_ptr<TqelContactStore> store, QWidget* parent, const QRect& bounds);
  ~TqelTikoBar() override;
  TqelTikoBar(const TqelTikoBar&) = delete;
  TqelTikoBar& operator=(const TqelTikoBar&) = delete;

  void SetBounds(int left, int top, int width, int height) override;
  void SetFacePath(const QString& folder) override;
  void SetOnOpenItem(std::function<void(std::shared_ptr<IqelTikoGroupItem>)> handler) override {
    OpenItem = std::move(handler);
  }
  QString UpdateUsersStatus(const QString& text) override;
  void SetFilter(const QString& text) override;
  QWidget* GetWidget() const override { return View; }

 private:
  // After a rebuild: groups unfolded as they were, the same user selected.
  void RestoreView();

  QPointer<QTreeView> View;
  QPointer<TqelContactModel> Model;
  // Groups the user folded; every other group is shown unfolded, also after a rebuild.
  QSet<QString> Collapsed;
  // The user selected before a rebuild, selected again after it.
  QString CurrentCode;
  std::function<void(std::shared_ptr<IqelTikoGroupItem>)> OpenItem;
};
