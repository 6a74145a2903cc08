import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { MemoryRouter, Route, Routes } from 'react-router';
import { afterEach, describe, expect, it } from 'vitest';
import RootCausePlaceholder from './RootCausePlaceholder';

afterEach(cleanup);

describe('root-cause placeholder page', () => {
  it("shows the cause's title and symptom and goes back home", () => {
    render(
      <MemoryRouter initialEntries={['/rootcause/9']}>
        <Routes>
          <Route path="/" element={<p>home</p>} />
          <Route path="/rootcause/:id" element={<RootCausePlaceholder cause={9} />} />
        </Routes>
      </MemoryRouter>,
    );
    expect(screen.getByText('外设问题')).toBeTruthy();
    expect(screen.getByText('打印机/U 盘/键鼠')).toBeTruthy();
    expect(screen.getByText('功能开发中，敬请期待')).toBeTruthy();
    fireEvent.click(screen.getByText(/返回/));
    expect(screen.getByText('home')).toBeTruthy();
  });
});
