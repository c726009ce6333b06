// The compiled-in stop-word lists of text search, one per language, as
// UTF-8 words in composed form. Stored index keys depend on these lists: a
// word in a list is never a term of a text index. Some entries are kept as
// the lists have always had them although no token can equal them: "ill."
// (a full stop is never part of a token), "INSERmi" (tokens are looked up
// lower-cased), the Hungarian words written with "õ" for "ő", the Turkish
// ones written with "þ" and "ý" for "ş" and "ı", and the Russian words that
// lack their "п" and "ч". Entries written twice in a list are one word.
#include "telvo/db/fts/stop_words.h"

#include <iterator>

namespace telvo {
namespace fts {

namespace {

// The commas between the literals matter: without the one after "og", C++ joins the two neighbours
// into "ogjeg", the file still compiles, and both "og" and "jeg" turn into terms. The sizes
// checked in TheCompiledInListsHaveTheirSizes would show such a slip here, because the 94 entries
// are all different. The order of entries has no effect, since addList copies them into a
// std::set. Both points hold for the lists below as well.
const char* const kDanishStopWords[] = {
    "og", "jeg", "ikke", "være", "også", "sådan", "i", "det", "at", "en", "den", "til", "er", "som",
    "på", "de", "med", "han", "af", "for", "der", "var", "mig", "sig", "men", "et", "har", "om",
    "vi", "min", "havde", "ham", "hun", "nu", "over", "da", "fra", "du", "ud", "sin", "dem", "os",
    "op", "man", "hans", "hvor", "eller", "hvad", "skal", "selv", "her", "alle", "vil", "blev",
    "kunne", "ind", "når", "dog", "noget", "ville", "jo", "deres", "efter", "ned", "skulle",
    "denne", "end", "dette", "mit", "under", "have", "dig", "anden", "hende", "mine", "alt",
    "meget", "sit", "sine", "vor", "mod", "disse", "hvis", "din", "nogle", "hos", "blive", "mange",
    "ad", "bliver", "hendes", "været", "jer", "kan",
};

// All 101 entries are plain ASCII, so a word's size in bytes equals its number of letters. Verb
// forms are written out one by one because a lookup compares whole words: "zijn", "is", "was",
// "waren" and "ben" are five separate keys, and "hebben" does not cover "heeft". The list counts
// for its own language alone: "wat" and "maar" are stop words under "dutch" but are absent from
// the English list, so they remain terms there.
const char* const kDutchStopWords[] = {
    "de", "het", "niet", "zijn", "omdat", "iemand", "en", "van", "een", "dat", "die", "in", "is",
    "ik", "te", "op", "voor", "er", "met", "als", "hij", "was", "maar", "aan", "ze", "om", "ook",
    "dan", "zo", "of", "bij", "nog", "naar", "hem", "al", "tot", "je", "uit", "door", "wat", "kan",
    "over", "me", "mijn", "zij", "zou", "haar", "heeft", "werd", "wil", "wordt", "hun", "men",
    "ons", "u", "we", "dit", "deze", "toen", "onder", "geen", "nu", "had", "hebben", "moet", "veel",
    "iets", "alles", "hier", "waren", "doen", "toch", "zich", "ben", "uw", "worden", "heb", "kon",
    "daar", "mij", "wie", "reeds", "zelf", "want", "doch", "tegen", "hoe", "waarom", "waar",
    "wanneer", "wij", "jullie", "jouw", "onze", "zonder", "niets", "nooit", "altijd", "ja", "nee",
    "sinds",
};

// Contractions are keys of their own, with the ASCII apostrophe 0x27 inside: "don't" is the five
// bytes 64 6f 6e 27 74. The same word with the typographic apostrophe U+2019 (e2 80 99) is a
// different key and is not found. A contraction does not cover its parts either: "can't" and
// "won't" are entries, while "can" and "will" are not and stay terms. The pronoun is written "i",
// also in "i'm" and "i'll", to fit tokens whose ASCII letters are already lower-case.
const char* const kEnglishStopWords[] = {
    "a", "the", "and", "cannot", "yourselves", "having", "i", "me", "my", "myself", "we", "our",
    "ours", "ourselves", "you", "your", "yours", "yourself", "he", "him", "his", "himself", "she",
    "her", "hers", "herself", "it", "its", "itself", "they", "them", "their", "theirs",
    "themselves", "what", "which", "who", "whom", "this", "that", "these", "those", "am", "is",
    "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does", "did", "doing",
    "would", "should", "could", "ought", "an", "but", "if", "or", "because", "as", "until", "while",
    "of", "at", "by", "for", "with", "about", "against", "between", "into", "through", "during",
    "before", "after", "above", "below", "to", "from", "up", "down", "in", "out", "on", "off",
    "over", "under", "again", "further", "then", "once", "here", "there", "when", "where", "why",
    "how", "all", "any", "both", "each", "few", "more", "most", "other", "some", "such", "no",
    "nor", "not", "only", "own", "same", "so", "than", "too", "very", "i'm", "you're", "he's",
    "she's", "it's", "we're", "they're", "i've", "you've", "we've", "they've", "i'd", "you'd",
    "he'd", "she'd", "we'd", "they'd", "i'll", "you'll", "he'll", "she'll", "we'll", "they'll",
    "isn't", "aren't", "wasn't", "weren't", "hasn't", "haven't", "hadn't", "doesn't", "don't",
    "didn't", "won't", "wouldn't", "shan't", "shouldn't", "can't", "couldn't", "mustn't", "let's",
    "that's", "who's", "what's", "here's", "there's", "when's", "where's", "why's", "how's",
};

// Finnish marks case by endings, so one pronoun needs many entries: "minä", "minun", "minut",
// "minua", "minussa" and so on are unrelated keys to a lookup. The last row repeats six words from
// further up ("ketkä", "minkä", "minä", "niin", "sillä", "sinä"), which is why the array has 235
// entries and the loaded set 229. Removing one copy of a repeated word changes nothing; removing
// both makes it a term and lowers the size that the test expects.
const char* const kFinnishStopWords[] = {
    "ja", "että", "olla", "hänen", "minä", "minun", "minut", "minua", "minussa", "minusta",
    "minuun", "minulla", "minulta", "minulle", "sinä", "sinun", "sinut", "sinua", "sinussa",
    "sinusta", "sinuun", "sinulla", "sinulta", "sinulle", "hän", "hänet", "häntä", "hänessä",
    "hänestä", "häneen", "hänellä", "häneltä", "hänelle", "me", "meidän", "meidät", "meitä",
    "meissä", "meistä", "meihin", "meillä", "meiltä", "meille", "te", "teidän", "teidät", "teitä",
    "teissä", "teistä", "teihin", "teillä", "teiltä", "teille", "he", "heidän", "heidät", "heitä",
    "heissä", "heistä", "heihin", "heillä", "heiltä", "heille", "tämä", "tämän", "tätä", "tässä",
    "tästä", "tähän", "tällä", "tältä", "tälle", "tänä", "täksi", "tuo", "tuon", "tuota", "tuossa",
    "tuosta", "tuohon", "tuolla", "tuolta", "tuolle", "tuona", "tuoksi", "se", "sen", "sitä",
    "siinä", "siitä", "siihen", "sillä", "siltä", "sille", "siksi", "nämä", "näiden", "näitä",
    "näissä", "näistä", "näihin", "näillä", "näiltä", "näille", "näinä", "näiksi", "nuo", "noiden",
    "noita", "noissa", "noista", "noihin", "noilla", "noilta", "noille", "noina", "noiksi", "ne",
    "niiden", "niitä", "niissä", "niistä", "niihin", "niillä", "niiltä", "niille", "niinä",
    "niiksi", "kuka", "kenen", "kenet", "ketä", "kenessä", "kenestä", "keneen", "kenellä",
    "keneltä", "kenelle", "kenenä", "keneksi", "ketkä", "keiden", "keitä", "keissä", "keistä",
    "keihin", "keillä", "keiltä", "keille", "keinä", "keiksi", "mikä", "minkä", "mitä", "missä",
    "mistä", "mihin", "millä", "miltä", "mille", "miksi", "mitkä", "joka", "jonka", "jota", "jossa",
    "josta", "johon", "jolla", "jolta", "jolle", "jona", "joksi", "jotka", "joiden", "joita",
    "joissa", "joista", "joihin", "joilla", "joilta", "joille", "joina", "joiksi", "jos", "koska",
    "kuin", "mutta", "niin", "sekä", "tai", "vaan", "vai", "vaikka", "kanssa", "mukaan", "noin",
    "poikki", "yli", "kun", "nyt", "itse", "olen", "olet", "on", "olemme", "olette", "ovat", "ole",
    "oli", "olisi", "olisit", "olisin", "olisimme", "olisitte", "olisivat", "olit", "olin",
    "olimme", "olitte", "olivat", "ollut", "olleet", "ei", "en", "et", "emme", "ette", "eivät",
    "ketkä", "minkä", "minä", "niin", "sillä", "sinä",
};

// The short entries "d", "j", "l", "m", "n", "t", "qu", "c" and "s" are elided forms, as in
// "l'eau". They match when the token is cut at the apostrophe; "l'eau" as one token equals no
// entry. Accents separate words, so "ou" and "où", "la" and "là", "fut" and "fût" are listed in
// pairs. Composed form matters too: "être" is c3 aa 74 72 65 here, and the same word with a
// combining accent starts with 65 cc 82 and is not found. Nouns such as "valeur", "sujet" and
// "essai" are stop words as well.
const char* const kFrenchStopWords[] = {
    "d", "j", "l", "m", "n", "t", "qu", "être", "étaient", "valeur", "sujet", "nouveaux", "au",
    "aux", "avec", "ce", "ces", "dans", "de", "des", "du", "elle", "en", "et", "eux", "il", "ils",
    "je", "la", "le", "les", "leur", "lui", "ma", "mais", "me", "même", "mes", "moi", "mon", "ne",
    "nos", "notre", "nous", "on", "ou", "par", "pas", "pour", "qui", "que", "sa", "se", "ses",
    "son", "sur", "ta", "te", "tes", "toi", "ton", "tu", "un", "une", "vos", "votre", "vous", "c",
    "s", "y", "été", "étée", "étées", "étés", "étant", "suis", "es", "est", "sommes", "êtes",
    "sont", "serai", "seras", "sera", "serons", "serez", "seront", "serais", "serait", "serions",
    "seriez", "seraient", "étais", "était", "étions", "étiez", "fus", "fut", "fûmes", "fûtes",
    "furent", "sois", "soit", "soyons", "soyez", "soient", "fusse", "fusses", "fût", "fussions",
    "fussiez", "fussent", "ayant", "eu", "eue", "eues", "eus", "ai", "as", "avons", "avez", "ont",
    "aurai", "auras", "aura", "aurons", "aurez", "auront", "aurais", "aurait", "aurions", "auriez",
    "auraient", "avais", "avait", "avions", "aviez", "avaient", "eut", "eûmes", "eûtes", "eurent",
    "aie", "aies", "ait", "ayons", "ayez", "aient", "eusse", "eusses", "eût", "eussions", "eussiez",
    "eussent", "alors", "aucun", "aucune", "aussi", "autre", "autres", "avant", "bon", "car",
    "ceci", "cela", "celle", "celles", "celui", "ceux", "chaque", "ci", "comme", "comment", "donc",
    "dos", "début", "elles", "encore", "essai", "fait", "faites", "fois", "font", "hors", "ici",
    "juste", "là", "maintenant", "mot", "ni", "nommés", "notamment", "où", "parce", "peu", "peut",
    "plupart", "pourquoi", "quand", "quel", "quelle", "quelles", "quels", "sans", "seulement", "si",
    "sien", "sous", "tandis", "tellement", "tous", "tout", "toute", "toutes", "très", "trop",
    "voient", "vont", "vu", "ça", "cet", "cette", "ceux-ci", "depuis", "dont", "lors", "lorsque",
    "leurs", "quoi", "rien", "personne", "chez", "entre", "vers", "contre", "selon", "malgré",
    "puis", "enfin", "déjà", "jamais", "toujours", "souvent", "plus", "moins", "afin", "ainsi",
};

// Both spellings "daß" and "dass" are needed, because a lookup does not treat "ß" as "ss": the
// first is 64 61 c3 9f, the second 64 61 73 73, equal in length but different keys. Umlauts are
// not rewritten either, so "über" does not cover "ueber". Declined words appear with their endings
// spelled out, as in "dein", "deine", "deinem", "deinen", "deiner", "deines"; a new word of this
// kind needs an entry for each form that should be dropped. No entry is repeated, so the set has
// 231 words.
const char* const kGermanStopWords[] = {
    "und", "nicht", "über", "würden", "daß", "dass", "aber", "alle", "allem", "allen", "aller",
    "alles", "als", "also", "am", "an", "ander", "andere", "anderem", "anderen", "anderer",
    "anderes", "anderm", "andern", "anderr", "anders", "auch", "auf", "aus", "bei", "bin", "bis",
    "bist", "da", "damit", "dann", "der", "den", "des", "dem", "die", "das", "derselbe",
    "derselben", "denselben", "desselben", "demselben", "dieselbe", "dieselben", "dasselbe", "dazu",
    "dein", "deine", "deinem", "deinen", "deiner", "deines", "denn", "derer", "dessen", "dich",
    "dir", "du", "dies", "diese", "diesem", "diesen", "dieser", "dieses", "doch", "dort", "durch",
    "ein", "eine", "einem", "einen", "einer", "eines", "einig", "einige", "einigem", "einigen",
    "einiger", "einiges", "einmal", "er", "ihn", "ihm", "es", "etwas", "euer", "eure", "eurem",
    "euren", "eurer", "eures", "für", "gegen", "gewesen", "hab", "habe", "haben", "hat", "hatte",
    "hatten", "hier", "hin", "hinter", "ich", "mich", "mir", "ihr", "ihre", "ihrem", "ihren",
    "ihrer", "ihres", "euch", "im", "in", "indem", "ins", "ist", "jede", "jedem", "jeden", "jeder",
    "jedes", "jene", "jenem", "jenen", "jener", "jenes", "jetzt", "kann", "kein", "keine", "keinem",
    "keinen", "keiner", "keines", "können", "könnte", "machen", "man", "manche", "manchem",
    "manchen", "mancher", "manches", "mein", "meine", "meinem", "meinen", "meiner", "meines", "mit",
    "muss", "musste", "nach", "nichts", "noch", "nun", "nur", "ob", "oder", "ohne", "sehr", "sein",
    "seine", "seinem", "seinen", "seiner", "seines", "selbst", "sich", "sie", "ihnen", "sind", "so",
    "solche", "solchem", "solchen", "solcher", "solches", "soll", "sollte", "sondern", "sonst",
    "um", "uns", "unsere", "unserem", "unseren", "unser", "unseres", "unter", "viel", "vom", "von",
    "vor", "während", "war", "waren", "warst", "was", "weg", "weil", "weiter", "welche", "welchem",
    "welchen", "welcher", "welches", "wenn", "werde", "werden", "wie", "wieder", "will", "wir",
    "wird", "wirst", "wo", "wollen", "wollte", "würde", "zu", "zum", "zur", "zwar",
};

// "majd" stands in the first and the last row, so 199 entries give a set of 198 words. The letters
// of an entry must be kept byte for byte when the file is edited: "õ" is c3 b5 and "ő" is c5 91,
// so an editor or script that replaces one by the other changes which tokens are dropped.
// GoldenStopWords holds this in place by expecting "elõször" to be found and "először" not to be.
// Words with other accents, such as "között" or "után", follow the same byte rule.
const char* const kHungarianStopWords[] = {
    "és", "hogy", "ill.", "elõ", "elõször", "õk", "õket", "majd", "a", "az", "egy", "be", "ki",
    "le", "fel", "meg", "el", "át", "rá", "ide", "oda", "szét", "is", "nem", "sem", "csak", "már",
    "még", "mint", "de", "ha", "vagy", "pedig", "illetve", "hanem", "se", "mert", "ezért", "azért",
    "így", "úgy", "itt", "ott", "ahol", "amikor", "mikor", "hol", "hova", "honnan", "miért",
    "hogyan", "mi", "mit", "mik", "mely", "melyik", "ami", "amit", "amely", "amelyek", "amelyet",
    "aki", "akik", "akit", "kit", "kik", "ez", "ezek", "azok", "ezt", "azt", "ennek", "annak",
    "erre", "arra", "ebben", "abban", "ettõl", "attól", "ezzel", "azzal", "én", "te", "õ", "ti",
    "engem", "téged", "minket", "titeket", "nekem", "neked", "neki", "nekünk", "nektek", "nekik",
    "velem", "veled", "vele", "velünk", "veletek", "velük", "nála", "nálam", "tõle", "tõlük",
    "belõle", "belõlük", "rajta", "után", "elõtt", "alatt", "fölött", "mellett", "között",
    "szerint", "nélkül", "felé", "miatt", "óta", "során", "keresztül", "van", "volt", "lesz",
    "lett", "lenni", "vannak", "voltak", "lesznek", "legyen", "lehet", "kell", "kellett", "nincs",
    "nincsenek", "sok", "kevés", "minden", "mindent", "mindig", "semmi", "semmit", "soha", "néha",
    "egyes", "egyik", "másik", "más", "mások", "egész", "olyan", "ilyen", "olyanok", "ilyenek",
    "azonban", "viszont", "tehát", "akkor", "aztán", "utána", "továbbá", "valamint", "például",
    "persze", "talán", "nagyon", "igen", "újra", "ismét", "éppen", "egyre", "jól", "inkább",
    "szinte", "mintha", "hiszen", "bár", "habár", "noha", "mégis", "különben", "vagyis", "azaz",
    "sõt", "ugyanis", "néhány", "mind", "valami", "valaki", "valamit", "valakit", "senki", "senkit",
    "mindenki", "saját", "maga", "magát", "magának", "majd",
};

// Prepositions joined with articles come in full and in elided form: "della" and "dell", "sulla"
// and "sull", "alla" and "all". The elided ones match a token that ends at the apostrophe, as when
// "dell'arte" is cut into "dell" and "arte". The forms of "avere", "essere", "fare" and "stare"
// make up much of the list, one entry per form. Accents count: "la" and "là" are two entries, and
// "perché" ends in c3 a9, so a spelling that ends in "è" (c3 a8) is another key. The 308 entries
// are all different.
const char* const kItalianStopWords[] = {
    "di", "che", "è", "perché", "più", "sarò", "a", "ad", "al", "allo", "ai", "agli", "all", "agl",
    "alla", "alle", "con", "col", "coi", "da", "dal", "dallo", "dai", "dagli", "dall", "dagl",
    "dalla", "dalle", "dei", "del", "dello", "degli", "dell", "degl", "della", "delle", "in", "nel",
    "nello", "nei", "negli", "nell", "negl", "nella", "nelle", "su", "sul", "sullo", "sui", "sugli",
    "sull", "sugl", "sulla", "sulle", "per", "tra", "fra", "contro", "io", "tu", "lui", "lei",
    "noi", "voi", "loro", "mio", "mia", "miei", "mie", "tuo", "tua", "tuoi", "tue", "suo", "sua",
    "suoi", "sue", "nostro", "nostra", "nostri", "nostre", "vostro", "vostra", "vostri", "vostre",
    "mi", "ti", "ci", "vi", "lo", "la", "li", "le", "gli", "ne", "il", "un", "uno", "una", "ma",
    "ed", "se", "come", "dove", "chi", "cui", "non", "quale", "quali", "quanto", "quanti", "quanta",
    "quante", "quello", "quelli", "quella", "quelle", "questo", "questi", "questa", "queste", "si",
    "tutto", "tutti", "tutta", "tutte", "anche", "anzi", "però", "quindi", "dunque", "oppure",
    "neanche", "nemmeno", "neppure", "mentre", "quando", "finché", "sempre", "mai", "già", "ancora",
    "ora", "adesso", "poi", "prima", "dopo", "qui", "qua", "lì", "là", "molto", "poco", "troppo",
    "tanto", "ho", "hai", "ha", "abbiamo", "avete", "hanno", "abbia", "abbiate", "abbiano", "avrò",
    "avrai", "avrà", "avremo", "avrete", "avranno", "avrei", "avresti", "avrebbe", "avremmo",
    "avreste", "avrebbero", "avevo", "avevi", "aveva", "avevamo", "avevate", "avevano", "ebbi",
    "avesti", "ebbe", "avemmo", "aveste", "ebbero", "avessi", "avesse", "avessimo", "avessero",
    "avendo", "avuto", "avuta", "avuti", "avute", "sono", "sei", "siamo", "siete", "sia", "siate",
    "siano", "sarai", "sarà", "saremo", "sarete", "saranno", "sarei", "saresti", "sarebbe",
    "saremmo", "sareste", "sarebbero", "ero", "eri", "era", "eravamo", "eravate", "erano", "fui",
    "fosti", "fu", "fummo", "foste", "furono", "fossi", "fosse", "fossimo", "fossero", "essendo",
    "stato", "stata", "stati", "state", "essere", "avere", "faccio", "fai", "facciamo", "fanno",
    "faccia", "facciate", "facciano", "farò", "farai", "farà", "faremo", "farete", "faranno",
    "farei", "faresti", "farebbe", "faremmo", "fareste", "farebbero", "facevo", "facevi", "faceva",
    "facevamo", "facevate", "facevano", "feci", "facesti", "fece", "facemmo", "faceste", "fecero",
    "facessi", "facesse", "facessimo", "facessero", "facendo", "fatto", "fare", "sto", "stai",
    "sta", "stiamo", "stanno", "stia", "stiate", "stiano", "starò", "starai", "starà", "staremo",
    "starete", "staranno", "starei", "staresti", "starebbe", "staremmo", "stareste", "starebbero",
    "stavo", "stavi", "stava", "stavamo", "stavate", "stavano", "stetti", "stesti", "stette",
    "stemmo", "steste", "stettero",
};

// One list serves both written forms of Norwegian, since they share the language name: Bokmål
// "ikke", "jeg" and "hvorfor" stand beside Nynorsk "ikkje", "eg" and "kvifor". A document in one
// form therefore also loses words that belong to the other. Many entries equal Danish ones, such
// as "og", "det" and "som", yet the two sets are separate, and a change here leaves Danish text
// alone. "å" is one letter but two bytes, c3 a5, so sizes of words here are not letter counts.
const char* const kNorwegianStopWords[] = {
    "og", "ikkje", "kvifor", "å", "i", "jeg", "det", "at", "en", "et", "den", "til", "er", "som",
    "på", "de", "med", "han", "av", "ikke", "der", "så", "var", "meg", "seg", "men", "ett", "har",
    "om", "vi", "min", "mitt", "ha", "hadde", "hun", "nå", "over", "da", "ved", "fra", "du", "ut",
    "sin", "dem", "oss", "opp", "man", "kan", "hans", "hvor", "eller", "hva", "skal", "selv",
    "sjøl", "her", "alle", "vil", "bli", "ble", "blei", "blitt", "kunne", "inn", "når", "være",
    "kom", "noen", "noe", "ville", "dere", "deres", "kun", "ja", "etter", "ned", "skulle", "denne",
    "for", "deg", "si", "sine", "sitt", "mot", "meget", "hvorfor", "dette", "disse", "uten",
    "hvordan", "ingen", "din", "ditt", "blir", "samme", "hvilken", "hvilke", "sånn", "inni",
    "mellom", "vår", "hver", "hvem", "vors", "hvis", "både", "bare", "enn", "fordi", "før", "mange",
    "også", "slik", "vært", "båe", "begge", "siden", "dykk", "dykkar", "dei", "deira", "deires",
    "deim", "di", "då", "eg", "ein", "eit", "eitt", "elles", "honom", "hjå", "ho", "hoe", "henne",
    "hennar", "hennes", "hoss", "hossen", "ingi", "inkje", "korleis", "korso", "kva", "kvar",
    "kvarhelst", "kven", "kvi", "me", "medan", "mi", "mine", "mykje", "no", "nokon", "noka",
    "nokor", "noko", "nokre", "sia", "sidan", "so", "somt", "somme", "um", "upp", "vere", "vore",
    "verte", "vort", "varte", "vart",
};

// Pairs that differ by an accent are both listed where both are common words: "nos" and "nós",
// "esta" and "está", "tem" and "têm". Dropping the plain form would not be made good by the
// accented one, because the lookup folds no accents. Contractions such as "do", "na", "pelo" and
// "numa" are single words in Portuguese and need their own entries. "for" is a verb form here and
// a stop word for that reason, independent of the English entry with the same bytes. The 203
// entries have no repeats.
const char* const kPortugueseStopWords[] = {
    "de", "não", "você", "tivéssemos", "a", "o", "que", "e", "do", "da", "em", "um", "para", "com",
    "uma", "os", "no", "se", "na", "por", "mais", "as", "dos", "como", "mas", "ao", "ele", "das",
    "à", "seu", "sua", "ou", "quando", "muito", "nos", "já", "eu", "também", "só", "pelo", "pela",
    "até", "isso", "ela", "entre", "depois", "sem", "mesmo", "aos", "seus", "quem", "nas", "me",
    "esse", "eles", "essa", "num", "nem", "suas", "meu", "às", "minha", "numa", "pelos", "elas",
    "qual", "nós", "lhe", "deles", "essas", "esses", "pelas", "este", "dele", "tu", "te", "vocês",
    "vos", "lhes", "meus", "minhas", "teu", "tua", "teus", "tuas", "nosso", "nossa", "nossos",
    "nossas", "dela", "delas", "esta", "estes", "estas", "aquele", "aquela", "aqueles", "aquelas",
    "isto", "aquilo", "estou", "está", "estamos", "estão", "estive", "esteve", "estivemos",
    "estiveram", "estava", "estávamos", "estavam", "estivera", "estivéramos", "esteja", "estejamos",
    "estejam", "estivesse", "estivéssemos", "estivessem", "estiver", "estivermos", "estiverem",
    "hei", "há", "havemos", "hão", "houve", "houvemos", "houveram", "houvera", "houvéramos", "haja",
    "hajamos", "hajam", "houvesse", "houvéssemos", "houvessem", "houver", "houvermos", "houverem",
    "houverei", "houverá", "houveremos", "houverão", "houveria", "houveríamos", "houveriam", "sou",
    "somos", "são", "era", "éramos", "eram", "fui", "foi", "fomos", "foram", "fora", "fôramos",
    "seja", "sejamos", "sejam", "fosse", "fôssemos", "fossem", "for", "formos", "forem", "serei",
    "será", "seremos", "serão", "seria", "seríamos", "seriam", "tenho", "tem", "temos", "têm",
    "tinha", "tínhamos", "tinham", "tive", "teve", "tivemos", "tiveram", "tivera", "tivéramos",
    "tenha", "tenhamos", "tenham", "tivesse", "tivessem", "tiver", "tivermos", "tiverem", "terei",
    "terá", "teremos", "terão", "teria", "teríamos", "teriam",
};

// The entries are plain ASCII, written without the Romanian diacritics, and isStopWord adds or
// strips none: "fara" is found, while "fără" is a different byte string and is not. Some words
// appear in two spellings, such as "cand" and "cind" or "atat" and "atit", as neither would match
// the other. Entries with a hyphen, like "sa-mi" and "s-a", match a token that still contains the
// hyphen; the pieces "sa", "mi", "s" and "a" are also entries. Most single letters are listed, so
// a lone "x" or "b" is dropped from Romanian text.
const char* const kRomanianStopWords[] = {
    "si", "sa", "fara", "inapoi", "sa-mi", "sa-ti", "a", "e", "x", "z", "acea", "aceasta", "aceea",
    "acei", "aceia", "acel", "acela", "acele", "acelea", "acest", "acesta", "aceste", "acestea",
    "acestei", "acestia", "acestui", "acolo", "acum", "adica", "ai", "aia", "aici", "al", "ale",
    "alt", "alta", "alte", "altul", "altii", "atare", "atat", "atata", "atatea", "atatia", "ati",
    "atit", "atita", "atitea", "atitia", "atunci", "au", "avea", "avem", "aveti", "avut", "azi",
    "b", "ba", "bine", "c", "ca", "cam", "cand", "care", "careia", "carora", "caruia", "cat",
    "catre", "ce", "cea", "ceea", "cei", "ceilalti", "cel", "cele", "celor", "ceva", "chiar", "ci",
    "cind", "cine", "cineva", "cit", "cita", "cite", "citeva", "citi", "citiva", "cu", "cum",
    "cumva", "d", "da", "daca", "dar", "dat", "de", "deasupra", "deci", "decit", "degraba", "deja",
    "desi", "despre", "din", "dintr", "dintre", "doar", "dupa", "ea", "ei", "el", "ele", "era",
    "este", "eu", "f", "face", "fata", "fi", "fie", "fiecare", "fii", "fim", "fiti", "fost", "g",
    "h", "i", "ia", "iar", "ieri", "ii", "il", "imi", "in", "inainte", "inaintea", "incit", "insa",
    "intr", "intre", "isi", "iti", "j", "k", "l", "la", "le", "li", "lor", "lui", "m", "ma", "mai",
    "mare", "mea", "mei", "mele", "mereu", "meu", "mi", "mie", "mine", "mod", "mult", "multa",
    "multe", "multi", "n", "ne", "nici", "nimeni", "nimic", "niste", "noastra", "noastre", "noi",
    "nostri", "nou", "noua", "nu", "numai", "o", "or", "ori", "oricare", "orice", "oricine",
    "oricum", "oriunde", "p", "pe", "pentru", "peste", "pina", "plus", "prea", "prin", "printr",
    "putini", "q", "r", "s", "sai", "sale", "sau", "se", "spre", "sub", "sunt", "suntem", "sunteti",
    "t", "ta", "tale", "te", "ti", "tine", "toata", "toate", "tocmai", "tot", "toti", "totul",
    "totusi", "tu", "tuturor", "un", "una", "unde", "unei", "unele", "uneori", "unii", "unor",
    "unui", "unul", "v", "va", "vi", "voastra", "voastre", "voi", "vom", "vor", "vostri", "vreo",
    "vreun", "w", "y", "s-a", "s-au", "sa-i", "sa-si", "l-a", "m-a",
};

// A Cyrillic letter takes two bytes in UTF-8, so "никогда" has seven letters and 14 bytes, the
// largest size in any list. Type new entries with Cyrillic letters: "о" here is d0 be, and the
// Latin "o" that looks the same is 6f and would not match Russian text. Case and "ё" count as
// well: "Не" (d0 9d d0 b5) is not "не" (d0 bd d0 b5), and "всё" and "все" need separate entries.
// The last row repeats "его", "ее", "о" and "то", so 159 entries give 155 words.
const char* const kRussianStopWords[] = {
    "и", "не", "как", "было", "еловек", "ерез", "осле", "сейас", "тобы", "в", "во", "на", "с", "со",
    "к", "у", "о", "об", "от", "до", "из", "за", "а", "но", "да", "или", "ни", "же", "ли", "бы",
    "вот", "уже", "ещё", "только", "даже", "ну", "если", "когда", "где", "куда", "там", "тут",
    "здесь", "вы", "ты", "мы", "я", "он", "она", "оно", "они", "его", "ее", "ей", "ему", "им", "их",
    "ими", "нее", "него", "нему", "ней", "ним", "них", "себя", "себе", "собой", "мне", "меня",
    "мной", "нас", "нам", "нами", "вас", "вам", "вами", "тебя", "тебе", "тобой", "свой", "своя",
    "свое", "свои", "этот", "эта", "это", "эти", "этого", "этой", "этому", "этим", "этих", "тот",
    "та", "те", "того", "той", "тому", "тем", "тех", "кто", "кого", "кому", "кем", "ком", "какой",
    "какая", "какие", "какое", "всё", "все", "всех", "всем", "весь", "вся", "быть", "был", "была",
    "были", "будет", "будто", "есть", "нет", "надо", "можно", "нельзя", "уж", "вдруг", "ведь",
    "раз", "два", "три", "разве", "иногда", "всегда", "никогда", "наконец", "то", "хорошо", "более",
    "менее", "без", "для", "над", "между", "около", "ради", "кроме", "мой", "моя", "мои", "моё",
    "наш", "наша", "говорил", "его", "ее", "о", "то",
};

// Much of the list is the conjugation of four verbs, form by form, and a form does not stand for
// its infinitive: "tengo" and "tenido" are stop words, while "tener" has no entry and stays a
// term. "estar" itself is listed. An accent can be the sole difference between two words, so "el"
// and "él", "tu" and "tú", "mi" and "mí" are all present. "estuviéramos" takes 13 bytes for its 12
// letters because "é" takes two. The 308 entries are all different; that the Italian list has the
// same size is chance.
const char* const kSpanishStopWords[] = {
    "de", "que", "él", "estuviéramos", "la", "el", "en", "y", "a", "los", "del", "se", "las", "por",
    "un", "para", "con", "no", "una", "su", "al", "lo", "como", "más", "pero", "sus", "le", "ya",
    "o", "este", "sí", "porque", "esta", "entre", "cuando", "muy", "sin", "sobre", "también", "me",
    "hasta", "hay", "donde", "quien", "desde", "todo", "nos", "durante", "todos", "uno", "les",
    "ni", "contra", "otros", "ese", "eso", "ante", "ellos", "e", "esto", "mí", "antes", "algunos",
    "qué", "unos", "yo", "otro", "otras", "otra", "tanto", "esa", "estos", "mucho", "quienes",
    "nada", "muchos", "cual", "poco", "ella", "estar", "estas", "algunas", "algo", "nosotros", "mi",
    "mis", "tú", "te", "ti", "tu", "tus", "ellas", "nosotras", "vosotros", "vosotras", "os", "mío",
    "mía", "míos", "mías", "tuyo", "tuya", "tuyos", "tuyas", "suyo", "suya", "suyos", "suyas",
    "nuestro", "nuestra", "nuestros", "nuestras", "vuestro", "vuestra", "vuestros", "vuestras",
    "esos", "esas", "estoy", "estás", "está", "estamos", "estáis", "están", "esté", "estés",
    "estemos", "estéis", "estén", "estaré", "estarás", "estará", "estaremos", "estaréis", "estarán",
    "estaría", "estarías", "estaríamos", "estaríais", "estarían", "estaba", "estabas", "estábamos",
    "estabais", "estaban", "estuve", "estuviste", "estuvo", "estuvimos", "estuvisteis",
    "estuvieron", "estuviera", "estuvieras", "estuvierais", "estuvieran", "estuviese", "estuvieses",
    "estuviésemos", "estuvieseis", "estuviesen", "estando", "estado", "estada", "estados",
    "estadas", "estad", "he", "has", "ha", "hemos", "habéis", "han", "haya", "hayas", "hayamos",
    "hayáis", "hayan", "habré", "habrás", "habrá", "habremos", "habréis", "habrán", "habría",
    "habrías", "habríamos", "habríais", "habrían", "había", "habías", "habíamos", "habíais",
    "habían", "hube", "hubiste", "hubo", "hubimos", "hubisteis", "hubieron", "hubiera", "hubieras",
    "hubiéramos", "hubierais", "hubieran", "hubiese", "hubieses", "hubiésemos", "hubieseis",
    "hubiesen", "habiendo", "habido", "habida", "habidos", "habidas", "soy", "eres", "es", "somos",
    "sois", "son", "sea", "seas", "seamos", "seáis", "sean", "seré", "serás", "será", "seremos",
    "seréis", "serán", "sería", "serías", "seríamos", "seríais", "serían", "era", "eras", "éramos",
    "erais", "eran", "fui", "fuiste", "fue", "fuimos", "fuisteis", "fueron", "fuera", "fueras",
    "fuéramos", "fuerais", "fueran", "fuese", "fueses", "fuésemos", "fueseis", "fuesen", "siendo",
    "sido", "tengo", "tienes", "tiene", "tenemos", "tenéis", "tienen", "tenga", "tengas",
    "tengamos", "tengáis", "tengan", "tendré", "tendrás", "tendrá", "tendremos", "tendréis",
    "tendrán", "tendría", "tendrías", "tendríamos", "tendríais", "tendrían", "tenía", "tenías",
    "teníamos", "teníais", "tenían", "tuve", "tuviste", "tuvo", "tuvimos", "tuvisteis", "tuvieron",
    "tuviera", "tuvieras", "tuviéramos", "tuvierais", "tuvieran", "tuviese", "tuvieses",
    "tuviésemos", "tuvieseis", "tuviesen", "teniendo", "tenido", "tenida", "tenidos", "tenidas",
    "tened",
};

// The list goes beyond function words: "dag", "stora", "första", "två" and "tre" are entries too,
// so a Swedish search for one of them has no term for it. Forms are independent, which is why
// "stor" and "stora", "någon", "något" and "några" are all written out. Letters with marks are
// distinct from the plain ones: "för" is 66 c3 b6 72, so neither "for" nor the Norwegian "før" (66
// c3 b8 72) matches it. There are 114 entries without a repeat.
const char* const kSwedishStopWords[] = {
    "och", "att", "själv", "över", "i", "det", "som", "en", "på", "är", "av", "för", "med", "till",
    "den", "har", "de", "inte", "om", "ett", "han", "men", "var", "jag", "sig", "från", "vi", "så",
    "kan", "man", "när", "hon", "under", "också", "efter", "eller", "nu", "sin", "där", "vid",
    "mot", "ska", "skulle", "kommer", "ut", "får", "finns", "vara", "hade", "alla", "andra",
    "mycket", "än", "här", "då", "sedan", "bara", "blir", "upp", "även", "vad", "få", "två", "vill",
    "ha", "många", "hur", "mer", "går", "detta", "nya", "skall", "hans", "utan", "sina", "något",
    "allt", "första", "fick", "måste", "mellan", "blev", "bli", "dag", "någon", "några", "sitt",
    "stora", "varit", "dem", "bland", "bra", "tre", "ta", "genom", "del", "hela", "annat", "fram",
    "gör", "ingen", "stor", "sagt", "kunde", "denna", "varför", "vem", "vilken", "vilka", "aldrig",
    "alltid", "ofta", "ja", "nej",
};

// Keep the bytes of each entry when editing or converting this file. "nasýl" is 6e 61 73 c3 bd 6c
// and "nasıl" is 6e 61 73 c4 b1 6c, two keys of equal length, and GoldenStopWords expects the
// first to be found and the second not. It pins "INSERmi" in the same way, with its capitals.
// Number words are stop words here, among them "iki", "yedi", "otuz" and "milyon", so a number
// written out in Turkish text can vanish from the terms. No entry is repeated among the 114.
const char* const kTurkishStopWords[] = {
    "ve", "bir", "için", "çünkü", "þey", "nasýl", "altmýþ", "INSERmi", "acaba", "ama", "ancak",
    "artýk", "aslýnda", "az", "bana", "bazý", "belki", "ben", "beni", "benim", "beþ", "bile",
    "biri", "birkaç", "birþey", "biz", "bize", "bizi", "bizim", "bu", "buna", "bunda", "bundan",
    "bunu", "bunun", "da", "daha", "dahi", "de", "defa", "diye", "doksan", "dokuz", "dört", "elli",
    "en", "gibi", "hem", "hep", "hepsi", "her", "hiç", "iki", "ile", "ise", "iþte", "kadar",
    "katrilyon", "kez", "ki", "kim", "kime", "kimi", "kýrk", "milyar", "milyon", "mu", "mü", "mý",
    "nerde", "nerede", "nereye", "niye", "niçin", "on", "ona", "ondan", "onlar", "onlardan",
    "onlari", "onlarýn", "onu", "otuz", "sanki", "sekiz", "seksen", "sen", "senden", "seni",
    "senin", "siz", "sizden", "sizi", "sizin", "trilyon", "tüm", "ya", "yani", "yedi", "yetmiþ",
    "yirmi", "yüz", "þu", "þuna", "þunda", "þundan", "þunu", "eðer", "böyle", "þöyle", "sonra",
    "önce", "þimdi", "zaten",
};

// Taking the array by reference keeps its length N in the type, so std::begin and std::end cover
// the whole list without a count or an end marker; a plain pointer parameter would lose the
// length. The insert builds a std::string from each literal and skips words the set already holds.
// It adds to the language's set instead of replacing it, so words put there before the call
// survive, and loading the same list twice changes nothing.
template <std::size_t N>
void addList(StopWords::WordListTable* table, StringData language, const char* const (&words)[N]) {
    (*table)[language].insert(std::begin(words), std::end(words));
}

}  // namespace

// The table must not be null and need not be empty: it is not cleared, and entries under other
// names are left alone. The fifteen calls are independent, so their order is free. A new language
// needs an array above and a call here, and the test expects the new number of lists, the new
// list's size and the new total.
void StopWords::loadAll(WordListTable* table) {
    // The name is the key under which the list is later found, so it must match the language's
    // canonical name exactly. A misspelled one would leave that language with the shared empty set
    // and cause no error here.
    addList(table, "danish", kDanishStopWords);
    addList(table, "dutch", kDutchStopWords);
    addList(table, "english", kEnglishStopWords);
    addList(table, "finnish", kFinnishStopWords);
    addList(table, "french", kFrenchStopWords);
    addList(table, "german", kGermanStopWords);
    addList(table, "hungarian", kHungarianStopWords);
    addList(table, "italian", kItalianStopWords);
    addList(table, "norwegian", kNorwegianStopWords);
    addList(table, "portuguese", kPortugueseStopWords);
    addList(table, "romanian", kRomanianStopWords);
    addList(table, "russian", kRussianStopWords);
    addList(table, "spanish", kSpanishStopWords);
    addList(table, "swedish", kSwedishStopWords);
    addList(table, "turkish", kTurkishStopWords);
}

}  // namespace fts
}  // namespace telvo
