/*
 * Keeps named values in a QSettings INI file, turning keys and text from UTF-8 into Qt strings and
 * back. Each setter changes the value and then syncs, which is what brings it to the file before
 * the call returns. The getters look at the type of the value found, since one set in this process
 * can still have its own type while one loaded from the file is text.
 */
#include "halyard/base/foundation/defaults.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>

namespace halyard {
namespace {

QString qKey(std::string_view key) { return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())); }

// INI files keep no types: a stored boolean or number reads back as its text.
std::optional<QString> textOf(const QVariant& value) {
  if (!value.isValid()) return std::nullopt;
  const auto type = value.metaType().id();
  if (type == QMetaType::QString) return value.toString();
  // Brings a value still typed in memory to the text the file would give: true to "true", 42 to
  // "42".
  if (type == QMetaType::Bool || type == QMetaType::LongLong || type == QMetaType::Int) return value.toString();
  return std::nullopt;
}

}  // namespace

SettingsDefaults::SettingsDefaults(const std::filesystem::path& file)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(file.string()), QSettings::IniFormat)) {}

SettingsDefaults::~SettingsDefaults() = default;

std::optional<std::string> SettingsDefaults::string(std::string_view key) const {
  const auto value = settings_->value(qKey(key));
  if (!value.isValid() || value.metaType().id() != QMetaType::QString) return std::nullopt;
  return value.toString().toStdString();
}

std::optional<bool> SettingsDefaults::boolean(std::string_view key) const {
  const auto text = textOf(settings_->value(qKey(key)));
  if (!text) return std::nullopt;
  // The match is exact, so "1" or "True" gives nothing.
  if (*text == QLatin1String("true")) return true;
  if (*text == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<int64_t> SettingsDefaults::integer(std::string_view key) const {
  const auto text = textOf(settings_->value(qKey(key)));
  if (!text) return std::nullopt;
  bool ok = false;
  // "12x", empty text and numbers beyond 64 bits clear ok; the 0 returned with them would
  // otherwise pass for a stored 0.
  const qlonglong number = text->toLongLong(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int64_t>(number);
}

std::optional<std::string> SettingsDefaults::bytes(std::string_view key) const {
  const auto value = settings_->value(qKey(key));
  // QSettings marks byte arrays in the INI file, so they load as bytes again and plain text is
  // refused here.
  if (!value.isValid() || value.metaType().id() != QMetaType::QByteArray) return std::nullopt;
  const QByteArray data = value.toByteArray();
  return std::string(data.constData(), static_cast<size_t>(data.size()));
}

void SettingsDefaults::setString(std::string_view key, std::string_view value) {
  settings_->setValue(qKey(key), QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
  settings_->sync();
}

void SettingsDefaults::setBoolean(std::string_view key, bool value) {
  settings_->setValue(qKey(key), value);
  settings_->sync();
}

void SettingsDefaults::setInteger(std::string_view key, int64_t value) {
  // The cast makes the stored type LongLong, which textOf accepts; int64_t itself may be plain
  // long.
  settings_->setValue(qKey(key), static_cast<qlonglong>(value));
  settings_->sync();
}

void SettingsDefaults::setBytes(std::string_view key, std::string_view value) {
  settings_->setValue(qKey(key), QByteArray(value.data(), static_cast<qsizetype>(value.size())));
  settings_->sync();
}

void SettingsDefaults::remove(std::string_view key) {
  settings_->remove(qKey(key));
  settings_->sync();
}

}  // namespace halyard
