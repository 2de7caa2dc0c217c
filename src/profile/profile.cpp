namespace quenvale::profile {}
