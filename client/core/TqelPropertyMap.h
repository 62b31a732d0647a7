/*
 * Keeps string values by name. Setting a name again replaces its value, and an unknown name reads
 * as a null QString.
 */
#pragma once

#include <QHash>

#include "qel/IqelPropertyMap.h"

class TqelPropertyMap : public IqelPropertyMap {
 public:
  void SetValue(const QString& name, const QString& value) override { Values.insert(name, value); }
  QString GetValue(const QString& name) const override { return Values.value(name); }

 private:
  QHash<QString, QString> Values;
};
