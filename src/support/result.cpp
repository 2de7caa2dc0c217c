namespace quenvale::support {}
