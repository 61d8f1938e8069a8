#include "gui/frame/languages.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLocale>
#include <algorithm>

#include "gui/frame/win_helpers.h"

namespace gui {

const LanguageEntry languageTable[] = {
    {1078, "af"},     {1052, "sq"},     {1, "ar"},         {1025, "ar_sa"},  {2049, "ar_iq"},
    {3073, "ar_eg"},  {4097, "ar_ly"},  {5121, "ar_dz"},   {6145, "ar_ma"},  {7169, "ar_tn"},
    {8193, "ar_om"},  {9217, "ar_ye"},  {10241, "ar_sy"},  {11265, "ar_jo"}, {12289, "ar_lb"},
    {13313, "ar_kw"}, {14337, "ar_ae"}, {15361, "ar_bh"},  {16385, "ar_qa"}, {1069, "eu"},
    {1026, "bg"},     {1059, "be"},     {1027, "ca"},      {4, "zh"},        {1028, "zh_tw"},
    {2052, "zh_cn"},  {3076, "zh_hk"},  {4100, "zh_sg"},   {1050, "hr"},     {1029, "cs"},
    {1030, "da"},     {1043, "nl"},     {2067, "nl_be"},   {9, "en"},        {1033, "en_us"},
    {2057, "en_gb"},  {3081, "en_au"},  {4105, "en_ca"},   {5129, "en_nz"},  {6153, "en_ie"},
    {7177, "en_za"},  {8201, "en_jm"},  {10249, "en_bz"},  {11273, "en_tt"}, {1061, "et"},
    {1080, "fo"},     {1065, "fa"},     {1035, "fi"},      {1036, "fr"},     {2060, "fr_be"},
    {3084, "fr_ca"},  {4108, "fr_ch"},  {5132, "fr_lu"},   {1084, "gd"},     {1031, "de"},
    {2055, "de_ch"},  {3079, "de_at"},  {4103, "de_lu"},   {5127, "de_li"},  {1032, "el"},
    {1037, "he"},     {1081, "hi"},     {1038, "hu"},      {1039, "is"},     {1057, "in"},
    {1040, "it"},     {2064, "it_ch"},  {1041, "ja"},      {1042, "ko"},     {1062, "lv"},
    {1063, "lt"},     {1071, "mk"},     {1086, "ms"},      {1082, "mt"},     {1044, "no"},
    {2068, "no"},     {1045, "pl"},     {1046, "pt_br"},   {2070, "pt"},     {1047, "rm"},
    {1048, "ro"},     {2072, "ro_mo"},  {1049, "ru"},      {2073, "ru_mo"},  {3098, "sr"},
    {2074, "sr"},     {1051, "sk"},     {1060, "sl"},      {1070, "sb"},     {1034, "es"},
    {2058, "es_mx"},  {3082, "es"},     {4106, "es_gt"},   {5130, "es_cr"},  {6154, "es_pa"},
    {7178, "es_do"},  {8202, "es_ve"},  {9226, "es_co"},   {10250, "es_pe"}, {11274, "es_ar"},
    {12298, "es_ec"}, {13322, "es_cl"}, {14346, "es_uy"},  {15370, "es_py"}, {16394, "es_bo"},
    {17418, "es_sv"}, {18442, "es_hn"}, {19466, "es_ni"},  {20490, "es_pr"}, {1072, "sx"},
    {1053, "sv"},     {2077, "sv_fi"},  {1054, "th"},      {1073, "ts"},     {1074, "tn"},
    {1055, "tr"},     {1058, "uk"},     {1056, "ur"},      {1066, "vi"},     {1076, "xh"},
    {1085, "ji"},     {1077, "zu"},     {0xFFFF, nullptr},
};

unsigned short languageIdFromCode(const QString& code) {
  for (const LanguageEntry* e = languageTable; e->langId != 0xFFFF; ++e)
    if (code.compare(QLatin1String(e->code), Qt::CaseInsensitive) == 0) return e->langId;
  QString two = code.left(2);
  for (const LanguageEntry* e = languageTable; e->langId != 0xFFFF; ++e)
    if (two.compare(QLatin1String(e->code), Qt::CaseInsensitive) == 0) return e->langId;
  return 0xFFFF;
}

QString languageCodeOf(unsigned short langId) {
  for (const LanguageEntry* e = languageTable; e->langId != 0xFFFF; ++e)
    if (e->langId == langId) return QLatin1String(e->code);
  return {};
}

LanguageRecord makeLanguageRecord(unsigned short langId) {
  LanguageRecord r;
  r.langId = langId;
  QString code = languageCodeOf(langId);
  if (code.isEmpty()) return r;
  QLocale locale(code);
  if (locale.language() == QLocale::C) return r;
  r.isoLanguageName = QLocale::languageToCode(locale.language());
  if (!r.isoLanguageName.isEmpty())
    r.isoCountryName = QLocale::territoryToCode(locale.territory()).toLower();
  r.englishLanguageName = QLocale::languageToString(locale.language());
  r.nativeLanguageName = locale.nativeLanguageName();
  r.englishCountryName = QLocale::territoryToString(locale.territory());
  r.nativeCountryName = locale.nativeTerritoryName();
  return r;
}

std::vector<LanguageRecord> availableLanguages() {
  return availableLanguages(Settings::hostPath(Settings::languageFolder()));
}

std::vector<LanguageRecord> availableLanguages(const QString& hostFolder) {
  std::vector<LanguageRecord> list{makeLanguageRecord(1033)};
  QDir dir(hostFolder);
  const QStringList files = hostFolder.isEmpty()
                                ? QStringList()
                                : dir.entryList({QStringLiteral("*.qm")}, QDir::Files, QDir::Name);
  for (const QString& file : files) {
    QString base = file.section(QLatin1Char('.'), 0, 0);
    int at = base.indexOf(QLatin1Char('_'));
    QString rest = at < 0 ? base : base.mid(at + 1);
    QString path = hostFolder + QLatin1Char('/') + file;
    if (rest.size() == 5) {
      unsigned short id = languageIdFromCode(rest);
      if (id == 0xFFFF) continue;
      LanguageRecord r = makeLanguageRecord(id);
      r.languageFile = path;
      list.push_back(r);
    } else if (rest.size() > 5) {
      unsigned short id = languageIdFromCode(rest.left(5));
      if (id == 0xFFFF) continue;
      for (LanguageRecord& r : list) {
        if (r.langId == id && !r.languageFile.isEmpty()) {
          r.extFiles << path;
          break;
        }
      }
    }
  }
  std::stable_sort(list.begin(), list.end(), [](const LanguageRecord& a, const LanguageRecord& b) {
    return a.englishLanguageName < b.englishLanguageName;
  });
  return list;
}

QString languageDisplayName(const LanguageRecord& r) {
  static const unsigned short kEnglish[] = {2057,  3081,  4105,  5129,  6153,  7177,  8201, 9225,
                                            10249, 11273, 12297, 13321, 16393, 17417, 18441};
  static const unsigned short kIberian[] = {1034,  1046,  2058,  2070,  3082,  4106,  5130,  6154,
                                            7178,  8202,  9226,  10250, 11274, 12298, 13322, 14346,
                                            15370, 16394, 17418, 18442, 19466, 20490, 21514};
  QString name = r.englishLanguageName;
  if (r.langId == 1033) return name;
  auto in = [&](const auto& table) {
    return std::find(std::begin(table), std::end(table), r.langId) != std::end(table);
  };
  if (in(kEnglish)) return name + QStringLiteral(" (") + r.englishCountryName + QLatin1Char(')');
  if (in(kIberian))
    return name + QStringLiteral(" (") + r.englishCountryName + QStringLiteral(") - ") +
           r.nativeLanguageName + QStringLiteral(" (") + r.nativeCountryName + QLatin1Char(')');
  return name + QStringLiteral(" - ") + r.nativeLanguageName;
}

QString languageFileCode(const QString& file) {
  int at = file.indexOf(QLatin1Char('_'));
  if (at < 0 || file.size() - at - 1 < 6) return {};
  return file.mid(at + 1, 5);
}

QString languageCodeFromFile(const QString& file) {
  QString code = languageFileCode(file);
  if (code.size() != 5) return code;
  return code.left(3) + code.right(2).toUpper();
}

QByteArray readWholeFile(const QString& path) {
  QFile f(path);
  qint64 size = f.size();
  if (size <= 0 || size >= (qint64(1) << 32)) return {};
  if (!f.open(QIODevice::ReadOnly)) return {};
  QByteArray data = f.read(size);
  if (data.size() != size) return {};
  return data;
}

void TranslationManager::load(const LanguageRecord& record) {
  clear();
  QStringList files;
  files << record.languageFile << record.extFiles;
  for (const QString& file : files) {
    if (file.isEmpty()) continue;
    auto block = std::make_unique<QByteArray>(readWholeFile(Settings::hostPath(file)));
    if (block->isEmpty()) continue;
    auto t = std::make_unique<QTranslator>();
    (void)t->load(reinterpret_cast<const uchar*>(block->constData()),
                  static_cast<int>(block->size()));
    translators_.push_back(std::move(t));
    blocks_.push_back(std::move(block));
  }
}

void TranslationManager::install() {
  for (auto& t : translators_) QCoreApplication::installTranslator(t.get());
}

void TranslationManager::remove() {
  for (auto& t : translators_) QCoreApplication::removeTranslator(t.get());
}

void TranslationManager::clear() {
  remove();
  translators_.clear();
  blocks_.clear();
}

void startLanguage(Settings* settings) {
  if (!settings) return;
  bool first = settings->isFirstRun();
  qint64 stored = settings->lastUpdate();
  qint64 installer = Settings::installerLastUpdate();
  auto seconds = [](qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms / 1000 * 1000); };
  if (first) {
    settings->setFirstRun(false);
    settings->setLastUpdate(installer);
  } else if (seconds(stored) < seconds(installer)) {
    settings->setLastUpdate(installer);
  }
  std::vector<LanguageRecord> available = availableLanguages();
  if (first) {
    bool ok = false;
    unsigned id = Settings::installerLanguage().toUInt(&ok);
    if (ok) {
      for (const LanguageRecord& r : available) {
        if (r.langId == id) {
          settings->setExtLangFiles(r);
          break;
        }
      }
    }
  }
  LanguageRecord chosen = settings->extLangFiles();
  for (const LanguageRecord& r : available) {
    if (r.langId == chosen.langId && r.languageFile == chosen.languageFile) {
      settings->setExtLangFiles(r);
      break;
    }
  }
}

void applyLanguage(Settings* settings, TranslationManager* translations) {
  if (!settings || !translations) return;
  translations->remove();
  LanguageRecord r = settings->extLangFiles();
  if (!r.languageFile.isEmpty() && !QFile::exists(Settings::hostPath(r.languageFile))) {
    r = LanguageRecord{};
    settings->setExtLangFiles(r);
  }
  if (!r.languageFile.isEmpty()) {
    translations->load(r);
    translations->install();
  } else {
    translations->clear();
  }
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
    app->setLayoutDirection(r.langId == 1037 ? Qt::RightToLeft : Qt::LeftToRight);
    QFont font = QApplication::font();
    font.setPointSize(r.langId == 1041 && screenDpiY() <= 100 ? 9 : 8);
    QApplication::setFont(font);
  }
}

}  // namespace gui
