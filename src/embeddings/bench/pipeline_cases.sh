# The benchmark cases of compare_pipelines.sh and count_instructions.sh (sourced; needs
# MODELS and BASE): one window or pair per request on each text pipeline's test model.

# One window on the test models (at most 126 tokens with every tokenizer used here).
TEXT="Marie Curie moved from Warsaw to Paris in 1891 and studied physics at the Sorbonne. \
Alan Turing worked at Bletchley Park during the war and later in Manchester on early computers. \
The committee in Stockholm awarded the prize, and newspapers in Berlin, Rome and Madrid reported it. \
Grace Hopper wrote compilers for the UNIVAC, and the Navy kept asking her to stay on. \
Ada Lovelace wrote the first program for the Analytical Engine of Charles Babbage in London."
QUESTION="Where did Marie Curie study physics?"

# name | model folder | route | first field | first text | second field | second text
CASES=(
  "embeddings|$MODELS/bert-tiny|/embeddings|text|$TEXT||"
  "sentence-transformers|$MODELS/bert-tiny|/sentence-transformers|text|$TEXT||"
  "classification|$MODELS/sequence-classification|/sequence-classification|text|$TEXT||"
  "cross-encoding|$MODELS/cross-encoder|/cross-encoding|text|$QUESTION|document|$TEXT"
  "token-classification|$MODELS/token-classification|/token-classification|text|$TEXT||"
  "question-answering|$MODELS/question-answering|/question-answering|question|$QUESTION|context|$TEXT"
  "classification-base|$BASE|/sequence-classification|text|$(printf 'hello %.0s' $(seq 125))hello||"
)
