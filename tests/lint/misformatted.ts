// One line out of the front end's format: prettier must reject this.
export const twice = (value : number) => value*2;
