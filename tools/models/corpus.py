#!/usr/bin/python3
"""Toy French -> English corpus for the translation engine's test models.

Sentences are drawn from a small grammar: noun phrases with articles, numbers (words up to twelve,
digits above), adjectives that sit after the noun in French and before it in English (colours and a
few others), size and age adjectives that sit before the noun in both, subject pronouns, transitive
and intransitive verbs in the present tense, negation, places, "there is / there are", "is / are"
with an agreeing adjective, and two clauses joined by "et". Every French sentence has exactly one
English translation, so a model can be scored by exact match.

The vocabulary is combinatorial: the held-out sentences are new combinations of known words, so a
model must learn the agreement and reordering rules, not memorise sentences.

Usage: corpus.py OUTDIR [--train N] [--test N] [--seed S]
Writes OUTDIR/train.fr, train.en, test.fr, test.en (one sentence a line, the same line order).
"""

import argparse
import os
import random
import sys

# Nouns: (gender, French singular, French plural, English singular, English plural)
ANIMALS = [
    ("m", "chat", "chats", "cat", "cats"),
    ("m", "chien", "chiens", "dog", "dogs"),
    ("m", "cheval", "chevaux", "horse", "horses"),
    ("m", "oiseau", "oiseaux", "bird", "birds"),
    ("m", "poisson", "poissons", "fish", "fish"),
    ("f", "souris", "souris", "mouse", "mice"),
    ("f", "vache", "vaches", "cow", "cows"),
    ("m", "cochon", "cochons", "pig", "pigs"),
    ("m", "mouton", "moutons", "sheep", "sheep"),
    ("m", "lapin", "lapins", "rabbit", "rabbits"),
    ("m", "renard", "renards", "fox", "foxes"),
    ("m", "loup", "loups", "wolf", "wolves"),
    ("m", "ours", "ours", "bear", "bears"),
    ("m", "lion", "lions", "lion", "lions"),
    ("m", "tigre", "tigres", "tiger", "tigers"),
    ("m", "éléphant", "éléphants", "elephant", "elephants"),
    ("m", "singe", "singes", "monkey", "monkeys"),
    ("m", "serpent", "serpents", "snake", "snakes"),
    ("m", "canard", "canards", "duck", "ducks"),
    ("f", "poule", "poules", "hen", "hens"),
    ("f", "chèvre", "chèvres", "goat", "goats"),
    ("f", "grenouille", "grenouilles", "frog", "frogs"),
    ("f", "abeille", "abeilles", "bee", "bees"),
    ("f", "tortue", "tortues", "turtle", "turtles"),
    ("f", "baleine", "baleines", "whale", "whales"),
    ("f", "girafe", "girafes", "giraffe", "giraffes"),
    ("m", "hibou", "hiboux", "owl", "owls"),
    ("f", "araignée", "araignées", "spider", "spiders"),
    ("m", "papillon", "papillons", "butterfly", "butterflies"),
    ("m", "zèbre", "zèbres", "zebra", "zebras"),
]

THINGS = [
    ("f", "table", "tables", "table", "tables"),
    ("f", "maison", "maisons", "house", "houses"),
    ("m", "jardin", "jardins", "garden", "gardens"),
    ("m", "livre", "livres", "book", "books"),
    ("f", "pomme", "pommes", "apple", "apples"),
    ("m", "fromage", "fromages", "cheese", "cheeses"),
    ("m", "pain", "pains", "loaf", "loaves"),
    ("f", "voiture", "voitures", "car", "cars"),
    ("m", "arbre", "arbres", "tree", "trees"),
    ("f", "fleur", "fleurs", "flower", "flowers"),
    ("f", "porte", "portes", "door", "doors"),
    ("f", "fenêtre", "fenêtres", "window", "windows"),
    ("f", "chaise", "chaises", "chair", "chairs"),
    ("m", "lit", "lits", "bed", "beds"),
    ("f", "balle", "balles", "ball", "balls"),
    ("f", "boîte", "boîtes", "box", "boxes"),
    ("m", "chapeau", "chapeaux", "hat", "hats"),
    ("m", "gâteau", "gâteaux", "cake", "cakes"),
    ("f", "lettre", "lettres", "letter", "letters"),
    ("f", "tasse", "tasses", "cup", "cups"),
    ("m", "bateau", "bateaux", "boat", "boats"),
    ("m", "vélo", "vélos", "bike", "bikes"),
]

PLACES = [
    ("f", "table", "table"), ("f", "maison", "house"), ("m", "jardin", "garden"),
    ("f", "forêt", "forest"), ("f", "rivière", "river"), ("f", "montagne", "mountain"),
    ("f", "ville", "town"), ("f", "plage", "beach"), ("f", "école", "school"),
    ("m", "lit", "bed"), ("f", "boîte", "box"), ("m", "bateau", "boat"),
    ("m", "arbre", "tree"), ("f", "voiture", "car"), ("m", "pont", "bridge"),
    ("m", "parc", "park"), ("m", "champ", "field"), ("m", "lac", "lake"),
]

# Adjectives placed after the noun in French: (m sg, f sg, m pl, f pl, English)
POST_ADJECTIVES = [
    ("noir", "noire", "noirs", "noires", "black"),
    ("blanc", "blanche", "blancs", "blanches", "white"),
    ("rouge", "rouge", "rouges", "rouges", "red"),
    ("vert", "verte", "verts", "vertes", "green"),
    ("bleu", "bleue", "bleus", "bleues", "blue"),
    ("jaune", "jaune", "jaunes", "jaunes", "yellow"),
    ("gris", "grise", "gris", "grises", "grey"),
    ("brun", "brune", "bruns", "brunes", "brown"),
    ("rose", "rose", "roses", "roses", "pink"),
    ("orange", "orange", "orange", "orange", "orange"),
    ("violet", "violette", "violets", "violettes", "purple"),
    ("rapide", "rapide", "rapides", "rapides", "fast"),
    ("lent", "lente", "lents", "lentes", "slow"),
    ("content", "contente", "contents", "contentes", "happy"),
    ("triste", "triste", "tristes", "tristes", "sad"),
    ("malade", "malade", "malades", "malades", "sick"),
    ("fort", "forte", "forts", "fortes", "strong"),
    ("timide", "timide", "timides", "timides", "shy"),
    ("curieux", "curieuse", "curieux", "curieuses", "curious"),
    ("heureux", "heureuse", "heureux", "heureuses", "glad"),
]

# Adjectives placed before the noun in both languages (never used before a vowel: no liaison forms).
PRE_ADJECTIVES = [
    ("petit", "petite", "petits", "petites", "small"),
    ("grand", "grande", "grands", "grandes", "big"),
    ("jeune", "jeune", "jeunes", "jeunes", "young"),
    ("gros", "grosse", "gros", "grosses", "fat"),
    ("joli", "jolie", "jolis", "jolies", "pretty"),
]

NUMBER_WORDS = [
    ("deux", "two"), ("trois", "three"), ("quatre", "four"), ("cinq", "five"), ("six", "six"),
    ("sept", "seven"), ("huit", "eight"), ("neuf", "nine"), ("dix", "ten"), ("onze", "eleven"),
    ("douze", "twelve"),
]

# Transitive verbs: French (je, tu, il/elle, nous, vous, ils/elles), English (base, third person)
TRANSITIVE = [
    (("vois", "vois", "voit", "voyons", "voyez", "voient"), ("see", "sees")),
    (("mange", "manges", "mange", "mangeons", "mangez", "mangent"), ("eat", "eats")),
    (("aime", "aimes", "aime", "aimons", "aimez", "aiment"), ("like", "likes")),
    (("trouve", "trouves", "trouve", "trouvons", "trouvez", "trouvent"), ("find", "finds")),
    (("suis", "suis", "suit", "suivons", "suivez", "suivent"), ("follow", "follows")),
    (("regarde", "regardes", "regarde", "regardons", "regardez", "regardent"), ("watch", "watches")),
    (("porte", "portes", "porte", "portons", "portez", "portent"), ("carry", "carries")),
    (("attrape", "attrapes", "attrape", "attrapons", "attrapez", "attrapent"), ("catch", "catches")),
    (("pousse", "pousses", "pousse", "poussons", "poussez", "poussent"), ("push", "pushes")),
    (("tire", "tires", "tire", "tirons", "tirez", "tirent"), ("pull", "pulls")),
    (("lave", "laves", "lave", "lavons", "lavez", "lavent"), ("wash", "washes")),
    (("dessine", "dessines", "dessine", "dessinons", "dessinez", "dessinent"), ("draw", "draws")),
    (("cache", "caches", "cache", "cachons", "cachez", "cachent"), ("hide", "hides")),
    (("prends", "prends", "prend", "prenons", "prenez", "prennent"), ("take", "takes")),
    (("achète", "achètes", "achète", "achetons", "achetez", "achètent"), ("buy", "buys")),
    (("vends", "vends", "vend", "vendons", "vendez", "vendent"), ("sell", "sells")),
    (("cherche", "cherches", "cherche", "cherchons", "cherchez", "cherchent"), ("look for", "looks for")),
    (("touche", "touches", "touche", "touchons", "touchez", "touchent"), ("touch", "touches")),
]

INTRANSITIVE = [
    (("dors", "dors", "dort", "dormons", "dormez", "dorment"), ("sleep", "sleeps")),
    (("cours", "cours", "court", "courons", "courez", "courent"), ("run", "runs")),
    (("chante", "chantes", "chante", "chantons", "chantez", "chantent"), ("sing", "sings")),
    (("nage", "nages", "nage", "nageons", "nagez", "nagent"), ("swim", "swims")),
    (("danse", "danses", "danse", "dansons", "dansez", "dansent"), ("dance", "dances")),
    (("joue", "joues", "joue", "jouons", "jouez", "jouent"), ("play", "plays")),
    (("marche", "marches", "marche", "marchons", "marchez", "marchent"), ("walk", "walks")),
    (("saute", "sautes", "saute", "sautons", "sautez", "sautent"), ("jump", "jumps")),
    (("attends", "attends", "attend", "attendons", "attendez", "attendent"), ("wait", "waits")),
]

# Subject pronouns: (French, person index into the verb tables, English, English uses third person)
PRONOUNS = [
    ("je", 0, "I", False), ("tu", 1, "you", False), ("il", 2, "he", True), ("elle", 2, "she", True),
    ("nous", 3, "we", False), ("vous", 4, "you", False), ("ils", 5, "they", False),
    ("elles", 5, "they", False),
]

PREPOSITIONS = [
    ("dans", "in"), ("sur", "on"), ("sous", "under"), ("devant", "in front of"),
    ("derrière", "behind"), ("près de", "near"),
]

VOWELS = set("aeiouyéèêàâîôûh")


def starts_with_vowel(word):
    return word[0] in VOWELS


class Grammar:
    def __init__(self, rng):
        self.rng = rng
        self.last_gender = "m"  # gender of the last noun drawn, for a predicate adjective's agreement

    def pick(self, items):
        return self.rng.choice(items)

    def noun_phrase(self, nouns, allow_numbers=True, allow_adjectives=True):
        """Returns (French, English, plural)."""
        rng = self.rng
        gender, fr_sg, fr_pl, en_sg, en_pl = self.pick(nouns)
        self.last_gender = gender
        kind = rng.random()
        if allow_numbers and kind < 0.18:
            if rng.random() < 0.6:
                fr_det, en_det = self.pick(NUMBER_WORDS)
            else:
                n = str(rng.randint(13, 99))
                fr_det, en_det = n, n
            plural = True
        elif kind < 0.50:
            plural = rng.random() < 0.4
            fr_det, en_det = ("les", "the") if plural else (("le" if gender == "m" else "la"), "the")
        elif kind < 0.75:
            plural = rng.random() < 0.3
            fr_det, en_det = ("des", "some") if plural else (("un" if gender == "m" else "une"), "a")
        else:
            plural = rng.random() < 0.35
            if rng.random() < 0.5:
                fr_det = "mes" if plural else ("mon" if gender == "m" else "ma")
                en_det = "my"
            else:
                fr_det = "tes" if plural else ("ton" if gender == "m" else "ta")
                en_det = "your"
        noun_fr = fr_pl if plural else fr_sg
        noun_en = en_pl if plural else en_sg
        form = (2 if plural else 0) + (1 if gender == "f" else 0)

        pre = None
        post = None
        if allow_adjectives:
            if rng.random() < 0.25:
                pre = self.pick(PRE_ADJECTIVES)
            if rng.random() < 0.45:
                post = self.pick(POST_ADJECTIVES)

        fr_words = []
        en_words = []
        first_fr = pre[form] if pre else noun_fr
        # Elision and the forms used before a vowel.
        if fr_det in ("le", "la") and starts_with_vowel(first_fr):
            fr_words.append("l'" + first_fr)
        else:
            if fr_det == "ma" and starts_with_vowel(first_fr):
                fr_det = "mon"
            elif fr_det == "ta" and starts_with_vowel(first_fr):
                fr_det = "ton"
            fr_words.extend([fr_det, first_fr])
        if pre:
            fr_words.append(noun_fr)
        if post:
            fr_words.append(post[form])

        en_adjs = []
        if pre:
            en_adjs.append(pre[4])
        if post:
            en_adjs.append(post[4])
        first_en = en_adjs[0] if en_adjs else noun_en
        if en_det == "a" and first_en[0] in "aeiou":
            en_det = "an"
        en_words.append(en_det)
        en_words.extend(en_adjs)
        en_words.append(noun_en)
        return " ".join(fr_words), " ".join(en_words), plural

    def place(self):
        rng = self.rng
        prep_fr, prep_en = self.pick(PREPOSITIONS)
        gender, fr, en = self.pick(PLACES)
        plural = rng.random() < 0.15
        if plural:
            fr_noun = fr + ("x" if fr.endswith("eau") else "s")
            en_noun = {"box": "boxes", "bench": "benches"}.get(en, en + "s")
        else:
            fr_noun, en_noun = fr, en
        if prep_fr == "près de":
            if plural:
                fr_np = "près des " + fr_noun
            elif starts_with_vowel(fr_noun):
                fr_np = "près de l'" + fr_noun
            elif gender == "m":
                fr_np = "près du " + fr_noun
            else:
                fr_np = "près de la " + fr_noun
        else:
            if plural:
                art = "les "
            elif starts_with_vowel(fr_noun):
                art = "l'"
            else:
                art = "le " if gender == "m" else "la "
            fr_np = prep_fr + " " + art + fr_noun
        return fr_np, prep_en + " the " + en_noun

    def subject(self):
        """Returns (French, person index, English, English third person singular)."""
        if self.rng.random() < 0.3:
            fr, person, en, third = self.pick(PRONOUNS)
            return fr, person, en, third, True
        fr, en, plural = self.noun_phrase(ANIMALS)
        return fr, (5 if plural else 2), en, (not plural), False

    def verb_phrase(self, verbs, person, third, negative, pronoun_fr):
        fr_forms, (en_base, en_third) = self.pick(verbs)
        verb_fr = fr_forms[person]
        if negative:
            ne = "n'" if starts_with_vowel(verb_fr) else "ne "
            fr = ne + verb_fr + " pas"
            en = ("does not " if third else "do not ") + en_base
        else:
            fr = verb_fr
            en = en_third if third else en_base
        elide_je = pronoun_fr == "je" and not negative and starts_with_vowel(verb_fr)
        return fr, en, elide_je

    def clause(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.12:
            # there is / there are
            np_fr, np_en, plural = self.noun_phrase(ANIMALS + THINGS)
            pl_fr, pl_en = self.place()
            return ("il y a " + np_fr + " " + pl_fr,
                    ("there are " if plural else "there is ") + np_en + " " + pl_en)
        if kind < 0.24:
            # X is / are ADJ
            np_fr, np_en, plural = self.noun_phrase(ANIMALS + THINGS, allow_adjectives=rng.random() < 0.3)
            gender_f = self.last_gender == "f"
            adj = self.pick(POST_ADJECTIVES + PRE_ADJECTIVES)
            form = (2 if plural else 0) + (1 if gender_f else 0)
            negative = rng.random() < 0.2
            if negative:
                fr_verb = "ne sont pas" if plural else "n'est pas"
                en_verb = "are not" if plural else "is not"
            else:
                fr_verb = "sont" if plural else "est"
                en_verb = "are" if plural else "is"
            return np_fr + " " + fr_verb + " " + adj[form], np_en + " " + en_verb + " " + adj[4]
        subj_fr, person, subj_en, third, is_pronoun = self.subject()
        negative = rng.random() < 0.2
        if kind < 0.65:
            verb_fr, verb_en, elide = self.verb_phrase(TRANSITIVE, person, third, negative,
                                                       subj_fr if is_pronoun else "")
            obj_fr, obj_en, _ = self.noun_phrase(ANIMALS + THINGS)
            fr = (("j'" + verb_fr) if elide else (subj_fr + " " + verb_fr)) + " " + obj_fr
            en = subj_en + " " + verb_en + " " + obj_en
            if rng.random() < 0.3:
                pl_fr, pl_en = self.place()
                fr += " " + pl_fr
                en += " " + pl_en
            return fr, en
        verb_fr, verb_en, elide = self.verb_phrase(INTRANSITIVE, person, third, negative,
                                                   subj_fr if is_pronoun else "")
        fr = ("j'" + verb_fr) if elide else (subj_fr + " " + verb_fr)
        en = subj_en + " " + verb_en
        if rng.random() < 0.6:
            pl_fr, pl_en = self.place()
            fr += " " + pl_fr
            en += " " + pl_en
        return fr, en

    def sentence(self):
        fr, en = self.clause()
        if self.rng.random() < 0.06:
            fr2, en2 = self.clause()
            fr, en = fr + " et " + fr2, en + " and " + en2
        return fr, en


def capitalise(text):
    return text[0].upper() + text[1:]


def generate(count, rng, seen):
    grammar = Grammar(rng)
    pairs = []
    while len(pairs) < count:
        fr, en = grammar.sentence()
        fr, en = capitalise(fr) + " .", capitalise(en) + " ."
        if fr in seen:
            continue
        seen.add(fr)
        pairs.append((fr, en))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("outdir")
    parser.add_argument("--train", type=int, default=60000)
    parser.add_argument("--test", type=int, default=400)
    parser.add_argument("--seed", type=int, default=20261217)
    args = parser.parse_args()

    rng = random.Random(args.seed)
    seen = set()
    # Held-out sentences first: the training set never repeats one of them.
    test = generate(args.test, rng, seen)
    train = generate(args.train, rng, seen)
    os.makedirs(args.outdir, exist_ok=True)
    for name, pairs in (("train", train), ("test", test)):
        with open(os.path.join(args.outdir, name + ".fr"), "w", encoding="utf-8") as f:
            f.writelines(fr + "\n" for fr, _ in pairs)
        with open(os.path.join(args.outdir, name + ".en"), "w", encoding="utf-8") as f:
            f.writelines(en + "\n" for _, en in pairs)
    print(f"corpus: {len(train)} training and {len(test)} held-out pairs in {args.outdir}", file=sys.stderr)


if __name__ == "__main__":
    main()
