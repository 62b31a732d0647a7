/*
 * Factory methods that build the widgets and editors the interface asks for, each placed by a
 * parent and a rectangle. Every friends bar gets the single client's contact store, so all bars
 * show the same contacts.
 */
#include "TqelCoreCreator.h"

#include "TqelBrowser.h"
#include "TqelRichEditOle.h"
#include "TqelTikoBar.h"

std::shared_ptr<IqelTikoBar> TqelCoreCreator::CreateFriendsBar(QWidget* parent, int left, int top,
                                                               int width, int height) {
  return std::make_shared<TqelTikoBar>(Client->GetContactStore(), parent,
                                       QRect(left, top, width, height));
}

std::shared_ptr<IqelBrowser> TqelCoreCreator::CreateBrowser(QWidget* parent, int left, int top,
                                                            int width, int height) {
  return std::make_shared<TqelBrowser>(parent, QRect(left, top, width, height));
}

std::shared_ptr<IqelRichEditOle> TqelCoreCreator::CreateRichEditOle(QTextEdit* input) {
  return std::make_shared<TqelRichEditOle>(input);
}
