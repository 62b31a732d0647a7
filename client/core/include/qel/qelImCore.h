#pragma once

// The client core library qel_imcore: the protocol client and its widgets.

#include <memory>

#include "IqelBrowser.h"
#include "IqelCoreCreator.h"
#include "IqelImClient.h"
#include "IqelImMessage.h"
#include "IqelPropertyMap.h"
#include "IqelRichEditOle.h"
#include "IqelTikoBar.h"
#include "IqelTikoGroupItem.h"
#include "TqelMessageFont.h"
#include "qelImCoreExport.h"

// The creator of this process; the same one while anybody holds it. Null, with one line on
// standard error, when the GBK text codec is missing (a Qt built without ICU).
QEL_IMCORE_EXPORT std::shared_ptr<IqelCoreCreator> GetCoreCreator();
