#pragma once

#include <QString>

// Named texts: the logged-in user's profile, and the fields RegisterUser sends.
// UI thread only.
class IqelPropertyMap {
 public:
  virtual ~IqelPropertyMap() = default;

  virtual void SetValue(const QString& name, const QString& value) = 0;
  // Empty when the name was never set. Names are compared exactly.
  virtual QString GetValue(const QString& name) const = 0;
};
