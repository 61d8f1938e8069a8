// The interface's languages: the table of locale codes and LANGIDs, the
// scan of the language folder for translation files ("*.qm"), the names a
// language is shown with, and the translators of the chosen language.
#pragma once
#include <QByteArray>
#include <QString>
#include <QTranslator>
#include <memory>
#include <vector>

#include "gui/frame/settings.h"

namespace gui {

struct LanguageEntry {
  unsigned short langId;
  const char* code;
};
// Ends with LANGID 0xFFFF.
extern const LanguageEntry languageTable[];

unsigned short languageIdFromCode(const QString& code);  // 0xFFFF unknown
QString languageCodeOf(unsigned short langId);           // the first entry's code
LanguageRecord makeLanguageRecord(unsigned short langId);
// English first, then every translation of the language folder (or the
// folder given, a host path), sorted by English language name.
std::vector<LanguageRecord> availableLanguages();
std::vector<LanguageRecord> availableLanguages(const QString& hostFolder);
QString languageDisplayName(const LanguageRecord& record);
QString languageFileCode(const QString& languageFile);
QString languageCodeFromFile(const QString& languageFile);
QByteArray readWholeFile(const QString& path);

class TranslationManager {
 public:
  TranslationManager() = default;
  ~TranslationManager() { clear(); }
  TranslationManager(const TranslationManager&) = delete;
  TranslationManager& operator=(const TranslationManager&) = delete;

  void load(const LanguageRecord& record);
  void install();
  void remove();
  void clear();
  size_t translatorCount() const { return translators_.size(); }

 private:
  // A translator loaded from memory reads from its block while it lives.
  std::vector<std::unique_ptr<QTranslator>> translators_;
  std::vector<std::unique_ptr<QByteArray>> blocks_;
};

// The first-run and last-update bookkeeping and the stored language's
// check at start-up.
void startLanguage(Settings* settings);
// Installs the stored language (English when its file is gone).
void applyLanguage(Settings* settings, TranslationManager* translations);

}  // namespace gui
