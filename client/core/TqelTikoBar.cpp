/*
 * Builds the contact list as a QTreeView over a TqelContactModel and keeps the user's view across
 * model resets. The collapsed and expanded signals record which group keys the user folded. Just
 * before a reset, the selected user's code is saved. After the reset, RestoreView unfolds each
 * group not in that set and selects that user again. Activating a row hands its item to the
 * handler given to SetOnOpenItem, if one is set. The other setters pass on to the model and do
 * nothing once the model is gone.
 */
#include "TqelTikoBar.h"

#include "TqelTikoGroupItem.h"

TqelTikoBar::TqelTikoBar(std::shared_ptr<TqelContactStore> store, QWidget* parent,
                         const QRect& bounds) {
  auto* view = new QTreeView(parent);
  View = view;
  view->setObjectName(QStringLiteral("qelFriendsBar"));
  view->setGeometry(bounds);
  view->setHeaderHidden(true);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setIconSize(QSize(TqelContactModel::kFaceSize, TqelContactModel::kFaceSize));
  view->setUniformRowHeights(false);
  // The view is the model's parent, so the model is deleted along with the view.
  auto* model = new TqelContactModel(std::move(store), view);
  Model = model;
  view->setModel(model);

  QObject::connect(view, &QTreeView::collapsed, view,
                   [this](const QModelIndex& index) { Collapsed.insert(Model->GroupKey(index)); });
  QObject::connect(view, &QTreeView::expanded, view,
                   [this](const QModelIndex& index) { Collapsed.remove(Model->GroupKey(index)); });
  QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, view, [this] {
    CurrentCode = Model->data(View->currentIndex(), TqelContactModel::UserCodeRole).toString();
  });
  QObject::connect(model, &QAbstractItemModel::modelReset, view, [this] { RestoreView(); });
  // Enter and double click both activate (the style decides; ours activate on double click).
  QObject::connect(view, &QTreeView::activated, view, [this](const QModelIndex& index) {
    if (const auto item = Model->ItemAt(index); item && OpenItem)
      OpenItem(item);
  });
  RestoreView();
  view->show();
}

void TqelTikoBar::RestoreView() {
  for (int row = 0; row < Model->rowCount(); ++row) {
    const QModelIndex group = Model->index(row, 0);
    View->setExpanded(group, !Collapsed.contains(Model->GroupKey(group)));
  }
  if (!CurrentCode.isEmpty())
    View->setCurrentIndex(Model->IndexOf(CurrentCode));
}

TqelTikoBar::~TqelTikoBar() {
  // If the parent has already deleted the view, the QPointer is null and this delete does nothing.
  delete View.data();
}

void TqelTikoBar::SetBounds(int left, int top, int width, int height) {
  if (View)
    View->setGeometry(left, top, width, height);
}

void TqelTikoBar::SetFacePath(const QString& folder) {
  if (Model)
    Model->SetFacePath(folder);
}

QString TqelTikoBar::UpdateUsersStatus(const QString& text) {
  return Model ? Model->UpdateOnline(text) : QString();
}

void TqelTikoBar::SetFilter(const QString& text) {
  if (Model)
    Model->SetFilter(text);
}
